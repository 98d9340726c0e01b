/*
 * Opens the server's listening sockets in one of two ways. It adopts those systemd passed, after
 * checking that each is IPv4 or IPv6, or it resolves --bind and listens on each distinct address
 * that yields, all on one port. Every acceptor is left non-blocking, and any failure throws
 * std::runtime_error with a message for the log.
 */
#include "net/listener.hpp"

#include <asio/ip/v6_only.hpp>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace update_server_detail {

using asio::ip::tcp;

std::string address_text(const tcp::endpoint& endpoint)
{
    std::string address = endpoint.address().to_string();
    return endpoint.address().is_v6() ? "[" + address + "]" : address;
}

namespace {

// A system without IPv6 takes the default "::" as every IPv4 address.
bool no_ipv6_here(const tcp::endpoint& endpoint, const asio::error_code& error)
{
    // Only the unspecified IPv6 address falls back, and only when the system lacks that family;
    // any other failure to open stays an error.
    return endpoint.address().is_v6() && endpoint.address().is_unspecified() &&
           error == asio::error::address_family_not_supported;
}

// Clients are logged, capped and limited by their address; a Unix socket's
// have none, and would all count as one.
std::string not_served(const sockaddr_storage& address, socklen_t length)
{
    // Called only for families other than IPv4 and IPv6, so a socket that is not a Unix socket is
    // named just by its family number.
    if (address.ss_family != AF_UNIX)
        return "a socket passed by systemd is of address family " +
               std::to_string(address.ss_family) +
               ", not TCP: only TCP sockets are served (ListenStream= a port, or an address "
               "and port)";
    const sockaddr_un& unix_address = reinterpret_cast<const sockaddr_un&>(address);
    std::size_t offset = offsetof(sockaddr_un, sun_path);
    // getsockname may fill less than the whole struct (an unnamed socket reports only its family),
    // so the path is cut to the length it reported and to sun_path's size.
    std::string path(unix_address.sun_path,
                     length > offset ? std::min(length - offset, sizeof unix_address.sun_path) : 0);
    // The @ is set before the cut at the first NUL just below, which would otherwise leave an
    // abstract name empty.
    if (!path.empty() && path[0] == '\0')
        path[0] = '@';  // an abstract name, as ss and systemd write it
    path = path.substr(0, path.find('\0'));
    return "a socket passed by systemd is a Unix socket (" + (path.empty() ? "unnamed" : path) +
           "), whose clients have no address to log, cap and limit them by: only TCP sockets "
           "are served (ListenStream= a port, or an address and port)";
}

// The listening sockets systemd passed, as they are: systemd keeps them open
// across restarts, so that no connection is refused meanwhile.
std::vector<tcp::acceptor> take_passed(asio::io_context& io, const std::vector<int>& sockets)
{
    std::vector<tcp::acceptor> acceptors;
    for (int fd : sockets) {
        sockaddr_storage address;
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("a socket passed by systemd: " +
                                     std::string(strerror(errno)));
        if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
            throw std::runtime_error(not_served(address, length));
        tcp::acceptor acceptor(io);
        asio::error_code error;
        acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
        if (!error)
            acceptor.non_blocking(true, error);
        if (error)
            throw std::runtime_error("a socket passed by systemd: " + error.message());
        acceptors.push_back(std::move(acceptor));
    }
    return acceptors;
}

}  // namespace


std::vector<tcp::acceptor> listen_on(asio::io_context& io, const std::string& host,
                                     unsigned port_number, const std::vector<int>& passed_sockets)
{
    // Passed sockets take precedence: host and port are then not used at all.
    if (!passed_sockets.empty())
        return take_passed(io, passed_sockets);
    asio::error_code error;
    tcp::resolver resolver(io);
    // numeric_service takes the port as a number, never as a service name; passive gives wildcard
    // addresses when the host is empty.
    auto found = resolver.resolve(host, std::to_string(port_number),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty())
        throw std::runtime_error("--bind " + host + ": cannot resolve (" +
                                 error.message() + ")");
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : found) {
        // The resolver can yield the same endpoint more than once; each is kept once, since
        // binding it a second time would fail.
        if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end())
            endpoints.push_back(entry.endpoint());
    }
    std::vector<tcp::acceptor> acceptors;
    unsigned short port = static_cast<unsigned short>(port_number);
    for (tcp::endpoint endpoint : endpoints) {
        // With --port 0 the first bind gets a free port, say 40123; after listen, port is read
        // back from that socket, so every later endpoint binds 40123 too.
        endpoint.port(port);  // --port 0: the port the first one got, for all
        tcp::acceptor acceptor(io);
        acceptor.open(endpoint.protocol(), error);
        if (no_ipv6_here(endpoint, error)) {
            endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
            acceptor.open(endpoint.protocol(), error);
        }
        if (!error)
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        // Beside an IPv4 address of the same name, an IPv6 one takes only
        // IPv6; a lone "::" takes IPv4 too, whatever the system's default.
        if (!error && endpoint.address().is_v6())
            acceptor.set_option(asio::ip::v6_only(endpoints.size() > 1), error);
        if (!error)
            acceptor.bind(endpoint, error);
        if (!error)
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error)
            throw std::runtime_error("--bind " + host + " --port " +
                                     std::to_string(port) + ": cannot listen on " +
                                     address_text(endpoint) + " (" + error.message() + ")");
        port = acceptor.local_endpoint().port();
        acceptor.non_blocking(true);
        acceptors.push_back(std::move(acceptor));
    }
    return acceptors;
}

}  // namespace update_server_detail
