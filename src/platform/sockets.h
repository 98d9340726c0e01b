#pragma once
// The socket layer as the program uses it: the BSD calls come from the system,
// the Winsock start-up, clean-up and error calls are provided here.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

struct WSADATA {
    unsigned short wVersion;
    unsigned short wHighVersion;
};

// Starts the socket layer; the low byte of version_requested is the major
// version, which must be 2 or more. Returns 0 on success.
int WSAStartup(unsigned short version_requested, WSADATA* data);
int WSACleanup();
// The last error of the socket layer, as a number.
int WSAGetLastError();
int closesocket(SOCKET s);

// Bounds every blocking connect and send (send_ms) and every receive
// (receive_ms) on the socket.
void set_socket_timeouts(SOCKET s, int send_ms, int receive_ms);
