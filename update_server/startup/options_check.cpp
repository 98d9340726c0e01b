/*
 * Finds the first fault that would keep the server from starting, without starting it. The images
 * folder is opened as a directory and checked for read and search permission under the effective
 * IDs. The metrics address must split into host and port and resolve. The listening address must
 * resolve, unless systemd passes the sockets, in which case giving --bind or --port is itself the
 * fault. check_options_command logs the first fault and returns 1, or else prints one line and
 * returns 0.
 */
#include "startup/options_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "observe/metrics_endpoint.hpp"
#include "observe/server_log.hpp"
#include "update_server.hpp"

namespace {

std::string images_fault(const std::string& folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Search permission is needed as well as read, since the image files are opened through the
    // folder; AT_EACCESS checks the effective IDs the server runs with.
    if (fd >= 0 && faccessat(fd, ".", R_OK | X_OK, AT_EACCESS) == 0) {
        close(fd);
        return "";
    }
    // errno is taken before close, which could overwrite it.
    std::string why = strerror(errno);
    if (fd >= 0)
        close(fd);
    return "--images " + folder + ": cannot read the images folder (" + why + ")";
}

bool resolves(const std::string& host, const std::string& port)
{
    // A throwaway io_context serves only this synchronous resolve.
    asio::io_context io;
    asio::error_code error;
    asio::ip::tcp::resolver resolver(io);
    auto found = resolver.resolve(
        host, port, asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service,
        error);
    return !error && !found.empty();
}

std::string metrics_fault(const std::string& listen)
{
    std::string host, port;
    // An empty value means no metrics listener, so there is nothing to check.
    if (listen.empty())
        return "";
    if (!split_listen_address(listen, host, port))
        return "--metrics-listen " + listen + ": not HOST:PORT (an IPv6 address in brackets)";
    return resolves(host, port) ? "" : "--metrics-listen " + listen + ": cannot resolve";
}

std::string listen_fault(const server_settings& settings, const listen_options& listening)
{
    if (listening.socket_unit)
        return listening.given ? listen_options_refusal("", "") : "";
    return resolves(settings.bind_host, std::to_string(settings.port))
               ? ""
               : "--bind " + settings.bind_host + ": cannot resolve";
}

}  // namespace

std::string listen_options_refusal(const std::string& where, const std::string& socket_unit)
{
    std::string unit = socket_unit.empty() ? "vellor-update-server.socket" : socket_unit;
    return "--bind and --port are not used where systemd passes the listening sockets" +
           (where.empty() ? std::string() : " (" + where + ")") +
           ", so the server would not listen where they say: take them out of the options "
           "file, set the address in the socket unit (systemctl edit " +
           unit + ": [Socket] ListenStream= and ListenStream=ADDRESS:PORT) and restart the "
           "socket (systemctl restart " +
           unit + ")";
}

int check_options_command(const server_settings& settings, const std::string& metrics_listen,
                          const listen_options& listening)
{
    // All three checks run while the list is built; only the first non-empty fault, in the order
    // images, metrics, listening, is reported.
    for (const std::string& fault : {images_fault(settings.images_directory),
                                     metrics_fault(metrics_listen),
                                     listen_fault(settings, listening)}) {
        if (!fault.empty()) {
            log_failure_before_start("vellor_update_server: " + fault);
            return 1;
        }
    }
    printf("vellor_update_server: options OK\n");
    return 0;
}
