#pragma once
// The listening sockets: those systemd passed (socket activation), as they
// are, since systemd keeps them open across restarts and no connection is
// refused meanwhile; else every address the name stands for (localhost:
// 127.0.0.1 and ::1), all on the same port, or none. Throws
// std::runtime_error naming --bind and --port.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace update_server_detail {

std::vector<asio::ip::tcp::acceptor> listen_on(asio::io_context& io, const std::string& host,
                                               unsigned port,
                                               const std::vector<int>& passed_sockets);
// "192.0.2.7", "[2001:db8::7]".
std::string address_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace update_server_detail
