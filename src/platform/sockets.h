#pragma once
// The socket layer as the program uses it: Winsock's start-up, clean-up and
// error calls and the BSD-style calls, on every system.
#ifdef _WIN32
#include "platform/windows/socket_headers.h"
#else
#include "platform/posix/socket_headers.h"
#endif

// Bounds every blocking connect and send (send_ms) and every receive
// (receive_ms) on the socket.
void set_socket_timeouts(SOCKET s, int send_ms, int receive_ms);

// Bounds the receives from now on.
void set_receive_timeout(SOCKET s, int receive_ms);

// Keeps the socket from the commands the program runs (the flasher).
void keep_socket_from_commands(SOCKET s);
