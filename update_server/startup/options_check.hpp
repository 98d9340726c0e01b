#pragma once
// --check-options: what would keep the server from starting with its options,
// found without starting it (like nginx -t), so that a reload or a restart
// with a bad options file can be refused while the running server serves.
#include <string>

struct server_settings;

struct listen_options {
    bool given;        // --bind or --port on the command line
    bool socket_unit;  // --check-options=socket-unit: the units' sockets are systemd's
};

// Why --bind and --port can't be taken where systemd passes the listening
// sockets (`where`: the addresses they have, if known; `socket_unit`: the
// unit that makes them, if known).
std::string listen_options_refusal(const std::string& where, const std::string& socket_unit);

// The exit status: 0 when nothing stands in the way, else 1 with the fault
// at priority error.
int check_options_command(const server_settings& settings, const std::string& metrics_listen,
                          const listen_options& listening);
