/*
 * Hands a new command to a running server through a file and waits for the server to take it. The
 * command is this program file, then the arguments, each ending in a NUL. It is written to a side
 * file and renamed into place, so the server never reads it half-written, and then SIGHUP is sent.
 * The server deleting the file within ten seconds counts as taking the reload. Otherwise, or when
 * no signal could be sent, the file is removed and the refusal logged.
 */
#include "startup/reload_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "observe/server_log.hpp"
#include "startup/hand_over.hpp"

namespace {

int refuse(const std::string& why)
{
    log_failure_before_start("vellor_update_server: reload: " + why);
    return 1;
}

bool gone_within(const std::string& path, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms for the file to vanish; next_server_command deletes it as it reads it.
    while (access(path.c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

int reload_command(pid_t server, const std::vector<std::string>& arguments)
{
    std::string path = reload_command_path();
    if (path.empty())
        return refuse("no RUNTIME_DIRECTORY: the systemd units reload the server, or send it "
                      "SIGHUP to run its own options again");
    std::string written = path + ".new";
    {
        std::ofstream file(written, std::ios::trunc | std::ios::binary);
        file << program_file() << '\0';
        for (const std::string& argument : arguments)
            file << argument << '\0';
        if (!file.flush())
            return refuse("cannot write " + written);
    }
    if (rename(written.c_str(), path.c_str()) != 0)
        return refuse("cannot write " + path + " (" + strerror(errno) + ")");
    if (kill(server, SIGHUP) != 0) {
        // Removed so that a later plain SIGHUP does not run this command.
        unlink(path.c_str());
        return refuse("no server " + std::to_string(server) + " (" + strerror(errno) + ")");
    }
    if (!gone_within(path, std::chrono::seconds(10))) {
        unlink(path.c_str());
        return refuse("the server " + std::to_string(server) +
                      " did not take the reload (one before 2.8 ignores SIGHUP): restart it to "
                      "apply the options");
    }
    printf("vellor_update_server: reloaded: a new server takes over from %d\n",
           static_cast<int>(server));
    return 0;
}
