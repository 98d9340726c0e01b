// A balancer's connection: its PROXY header, and the connection counted
// for the client it names from then on.
#include "session/session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "session/socket_calls.hpp"

namespace update_server_detail {

using asio::ip::tcp;

// A balancer's connection: its PROXY header first, then the client's
// request, which may have come in the same read.
void session::read_proxy_header()
{
    if (!header_)
        header_.reset(new unsigned char[proxy_header_most]);
    ssize_t got =
        recv(fd_, header_.get() + header_received_, proxy_header_most - header_received_, 0);
    if (got < 0 && would_block())
        return read_when_readable(&session::read_proxy_header);
    take_proxy_header_bytes(receive_error(got), got > 0 ? static_cast<std::size_t>(got) : 0);
}

void session::take_proxy_header_bytes(const asio::error_code& error, std::size_t got)
{
    if (error && header_received_ == 0)
        return health_check_ended();  // the balancer's check: connected, then closed
    if (error == asio::error::eof)
        return refuse_with_close("closed before a whole request");
    if (error)
        return refuse_with_reset(error.message());
    header_received_ += got;
    bytes_read_ += got;
    proxy_header header = parse_proxy_header(header_.get(), header_received_);
    if (header.state == proxy_header::status::incomplete)
        return read_proxy_header();
    if (header.state == proxy_header::status::invalid) {
        count(request_outcome::malformed);
        return refuse_with_close(header.problem);
    }
    std::size_t rest = std::min(header_received_ - header.length, sizeof request_);
    memcpy(request_, header_.get() + header.length, rest);
    received_ = static_cast<std::uint8_t>(rest);
    header_.reset();
    if (!header.names_client) {
        health_check_ = true;  // the balancer's own connection: it keeps its address
    } else {
        context_.admission.forget_address(slot_);
        peer_ = tcp::endpoint(header.client, header.client_port);
        key_ = key_of(peer_.address());
        if (const char* refusal =
                context_.admission.claim_address(slot_, key_, context_.now_ms())) {
            count(request_outcome::refused);
            return refuse_with_reset(refusal);
        }
    }
    if (received_ < sizeof request_)
        return read_request();
    answer_request();
}

}  // namespace update_server_detail
