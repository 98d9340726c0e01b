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

// For a connect with a time-out: non-blocking mode on (false) or off (true).
void set_socket_blocking(SOCKET s, bool blocking);

// Whether the last socket call failed only because the socket is
// non-blocking, as a connect under way does.
bool socket_call_would_block();

// The error that a non-blocking connect ended with, 0 when it connected.
int pending_socket_error(SOCKET s);

// Whether the error is one of a connection that stood and was then reset or
// aborted by the peer (as opposed to one that never stood).
bool socket_error_after_connecting(int error);

// Makes error the socket layer's last error, as WSAGetLastError reports it.
void set_socket_error(int error);

// The system's own error number for a time-out (10060 on Windows).
int socket_timed_out_error();

// Whether a receive failed with the error because its time-out ran out.
bool socket_receive_timed_out(int error);

// The system's own words for a socket error number (strerror, FormatMessage),
// without a line end; valid until the next call.
const char* socket_error_text(int error);
