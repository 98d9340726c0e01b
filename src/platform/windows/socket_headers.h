#pragma once
// Winsock 2 gives every socket call the program makes: the start-up, clean-up
// and error calls and the BSD-style calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
