#pragma once
// The BSD socket calls come from the system; the Winsock start-up, clean-up
// and error calls that the program also makes are provided by this side.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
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
