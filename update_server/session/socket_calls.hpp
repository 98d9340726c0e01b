#pragma once
// What the session's own reads make of the calls' results.
#include <asio/error.hpp>

#include <cerrno>
#include <sys/types.h>

namespace update_server_detail {

inline bool would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// What a read that got `got` bytes says, as the event loop's reads say it.
inline asio::error_code receive_error(ssize_t got)
{
    if (got == 0)
        return asio::error::eof;
    if (got < 0)
        return asio::error_code(errno, asio::system_category());
    return {};
}

}  // namespace update_server_detail
