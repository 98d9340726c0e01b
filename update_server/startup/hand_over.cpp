/*
 * Finds the command a reload runs and carries out the hand-over to it. next_server_command reads
 * the command that the reload command left in the runtime directory, deletes that file, and
 * otherwise falls back to the program file installed now with this server's own arguments.
 * hand_over first checks that the program can be run, then stops the metrics listener and the
 * image checks and forks. The child returns to finish the connections it holds, while the parent
 * passes the listening sockets on, blocks SIGHUP and execs the command.
 */
#include "startup/hand_over.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "observe/metrics_endpoint.hpp"
#include "update_server.hpp"

std::string program_file()
{
    char path[4096];
    // readlink writes no terminating NUL, so the string is built from the length it returns; a
    // failed read gives an empty name.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    std::string program(path, static_cast<std::size_t>(length));
    // A package upgrade replaced the file: the name leads to the new one.
    const std::string replaced = " (deleted)";
    // When the running file has been unlinked, the kernel adds " (deleted)" to the /proc/self/exe
    // link; without it the path names whatever file is installed there now.
    if (program.size() > replaced.size() &&
        program.compare(program.size() - replaced.size(), replaced.size(), replaced) == 0)
        program.erase(program.size() - replaced.size());
    return program;
}

namespace {

[[noreturn]] void exec_next(const server_command& next)
{
    std::vector<char*> arguments;
    for (const std::string& argument : next.arguments)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    // execv needs a null-terminated array; the pointers stay valid because next's strings outlive
    // the call, which does not return on success.
    arguments.push_back(nullptr);
    execv(next.program.c_str(), arguments.data());
    std::string failed = "vellor_update_server: reload: cannot run " + next.program + " (" +
                         strerror(errno) + ")\n";
    // Only write and _exit follow a failed exec, so no exit handlers or stdio buffers of this
    // process run.
    ssize_t ignored = write(2, failed.data(), failed.size());
    (void)ignored;
    _exit(1);
}

}  // namespace

std::string reload_command_path()
{
    const char* runtime = getenv("RUNTIME_DIRECTORY");
    return runtime && *runtime ? std::string(runtime) + "/reload-command" : "";
}

server_command next_server_command(const std::vector<std::string>& own_arguments)
{
    std::string path = reload_command_path();
    std::ifstream file(path);
    if (!path.empty() && file) {
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The file is deleted once read, so a later reload by plain SIGHUP runs the server's own
        // command and not this one again.
        unlink(path.c_str());
        server_command next;
        std::size_t start = 0;
        // Each field ends in a NUL, and text after the last NUL is dropped. For example,
        // "prog\0name\0-x\0" gives program "prog" and arguments "name", "-x".
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
            if (next.program.empty())
                next.program = text.substr(start, end - start);
            else
                next.arguments.push_back(text.substr(start, end - start));
        }
        // Without arguments execv would get no argv[0], so such a file falls back to this server's
        // own command.
        if (!next.program.empty() && !next.arguments.empty())
            return next;
    }
    return {program_file(), own_arguments};
}

bool hand_over(asio::io_context& io, update_server& server, metrics_endpoint* metrics,
               const inherited_sockets& origin, const server_command& next)
{
    server_log& log = server.log();
    // This check comes before anything is stopped, so an unrunnable program leaves this server
    // serving as before.
    if (access(next.program.c_str(), X_OK) != 0) {
        log.line_at(server_log::error, "reload: cannot run %s (%s); this server goes on",
                    next.program.c_str(), strerror(errno));
        return false;
    }
    log.line_at(server_log::notice, "reloading: %s takes over the listening sockets",
                next.program.c_str());
    log.flush_at_exit();
    // The new server listens for the metrics at once.
    if (metrics)
        metrics->stop_listening();
    // The child must not inherit a thread (nor a lock one holds).
    server.stop_image_checks();
    // Asio needs fork_prepare before the fork and fork_child in the child.
    io.notify_fork(asio::io_context::fork_prepare);
    pid_t child = fork();
    if (child < 0) {
        log.line_at(server_log::error, "reload: cannot fork (%s)", strerror(errno));
        // By now the metrics listener and the image checks are stopped, so a failed fork ends this
        // process.
        _exit(1);
    }
    if (child == 0) {
        io.notify_fork(asio::io_context::fork_child);
        stop_telling_systemd();
        server.finish_after_hand_over();
        return true;
    }
    pass_sockets_on(server.listening_sockets(), origin);
    // A reload right after this one waits for the new server's handler
    // rather than end it (SIGHUP's default).
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hangup, nullptr);
    exec_next(next);
}
