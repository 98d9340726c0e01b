#pragma once
// A reload (SIGHUP): a new server takes over the listening sockets while this
// one finishes the connections it has. This process (the service's main one,
// whose PID systemd knows) forks; the child keeps the connections and ends
// when they have; this process execs the program with the new options and
// the listening sockets, so no connection waits for the old downloads and
// none is refused meanwhile.
#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "service/systemd.hpp"

class metrics_endpoint;
class update_server;

struct server_command {
    std::string program;
    std::vector<std::string> arguments;  // the first is the program's name
};

// This program's file as installed now (after a package upgrade: the new one).
std::string program_file();
// Where `vellor_update_server --reload PID` leaves the command the next server
// runs: a file in the service's runtime directory; empty without one.
std::string reload_command_path();
// The command a reload runs: the one --reload left, else this server's own,
// from the program file installed now (a package upgrade's).
server_command next_server_command(const std::vector<std::string>& own_arguments);

// Returns in the child, which is to finish the connections taken; the parent
// never returns, unless the program can't be run (false, logged).
bool hand_over(asio::io_context& io, update_server& server, metrics_endpoint* metrics,
               const inherited_sockets& origin, const server_command& next);
