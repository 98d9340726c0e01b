#pragma once
// A connection closed so that the client sees a failed receive, never an
// orderly end that could pass for a whole (or an empty) reply.

namespace update_server_detail {

// Its close then sends a reset.
void close_with_reset(int fd);
// Closes it with a reset.
void reset(int fd);

}  // namespace update_server_detail
