#pragma once
#include "image/hex_check.h"
#include "image/image_file.h"
#include "identity/serial_record.h"
#include "platform/sockets.h"
#include "platform/system.h"

// How long one connection attempt may take, and how long the server may stay
// silent while it sends the reply.
constexpr int connect_timeout_ms = 10000;
constexpr int receive_timeout_ms = 30000;

// What a download may cost at most: far more than any real image, and far
// longer than any real download takes.
struct download_limits {
    long long image_bytes;
    int silence_ms;  // between two pieces of the reply
    int whole_ms;    // from the request to the server's close
};
constexpr download_limits standard_download_limits{16 * 1024 * 1024, receive_timeout_ms,
                                                   5 * 60 * 1000};

// The update server's host name (or dotted address), fixed by the build.
const char* server_host();

// Prints which update server the build talks to, at the low 16 bits of port:
// "update server: host:port".
void show_update_server(long long port);

// Starts the socket layer and connects to the update server at the low 16
// bits of port. Returns false, after its message, when the run must end.
bool connect_update_server(long long port, SOCKET& link);

// Closes the connection and cleans up the socket layer.
void release_server_link(SOCKET link);

enum class download_outcome { image_received, empty_reply, failed };

// Sends the encoded request for the record, stores whatever the server sends
// until it closes in the image file, checking it as it comes, and releases the
// link. An empty reply prints "Wrong serial number!"; a failure (the server
// gone before the request, a failed send or receive, a reply beyond the
// limits, a file that can't be written) prints its message and leaves no image
// file behind. written is the stored file and its content's digest.
download_outcome download_image(SOCKET link, const serial_record& record,
                                const download_limits& limits, hex_check_result& check,
                                stored_image& written);
