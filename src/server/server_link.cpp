#include "server/server_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system.h"
#include "server/update_request.h"

#ifndef VELLOR_SERVER_HOST
#error "VELLOR_SERVER_HOST must be defined by the build"
#endif

const char* server_host()
{
    return VELLOR_SERVER_HOST;
}

static bool open_socket(SOCKET& link)
{
    link = socket(AF_INET, SOCK_STREAM, 0);
    if (link == INVALID_SOCKET) {
        printf("socket : %d\n", WSAGetLastError());
        return false;
    }
    keep_socket_from_commands(link);
    set_socket_timeouts(link, connect_timeout_ms, receive_timeout_ms);
    return true;
}

// Waits for a connect under way, as long as the connect time-out allows. On
// failure the socket layer's last error says why: the peer's refusal, or the
// system's time-out error when the time ran out.
static bool finish_connect(SOCKET link)
{
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_SET(link, &writable);
    FD_ZERO(&failed);
    FD_SET(link, &failed);
    timeval limit{};
    limit.tv_sec = connect_timeout_ms / 1000;
    limit.tv_usec = (connect_timeout_ms % 1000) * 1000;
    // A connect shows as writable when it is done; a failed one shows as
    // writable on some systems and in the exception set on others.
    int ready = select(static_cast<int>(link) + 1, nullptr, &writable, &failed, &limit);
    if (ready < 0)
        return false;
    if (ready == 0) {
        set_socket_error(socket_timed_out_error());
        return false;
    }
    int error = pending_socket_error(link);
    if (error != 0) {
        set_socket_error(error);
        return false;
    }
    return true;
}

// One attempt, bounded by the connect time-out the same way on every system
// (a send time-out does not bound a connect everywhere).
static bool connect_to(SOCKET link, const sockaddr_in& address)
{
    set_socket_blocking(link, false);
    bool connected =
        connect(link, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && socket_call_would_block())
        connected = finish_connect(link);
    if (connected)
        set_socket_blocking(link, true);
    return connected;
}

// Tries the host's addresses in order, each on a fresh socket, since an
// attempt that timed out leaves its socket unusable.
static bool connect_to_any_address(SOCKET& link, sockaddr_in& address, char** addresses)
{
    for (char** entry = addresses; *entry; ++entry) {
        if (entry != addresses) {
            closesocket(link);
            if (!open_socket(link))
                return false;
        }
        memcpy(&address.sin_addr, *entry, 4);
        if (connect_to(link, address))
            return true;
    }
    printf("connect : %d\n", WSAGetLastError());
    return false;
}

bool connect_update_server(long long port, SOCKET& link)
{
    WSADATA data;
    if (WSAStartup(2, &data) != 0) {
        printf("WSAStartup failed\n");
        return false;
    }
    if (!open_socket(link))
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port & 0xFFFF));
    address.sin_addr.s_addr = inet_addr(server_host());
    if (address.sin_addr.s_addr != INADDR_NONE) {
        if (connect_to(link, address))
            return true;
        printf("connect : %d\n", WSAGetLastError());
        return false;
    }
    hostent* host = gethostbyname(server_host());
    if (!host) {
        printf("host not found : %s\n", server_host());
        return false;
    }
    return connect_to_any_address(link, address, host->h_addr_list);
}

void release_server_link(SOCKET link)
{
    closesocket(link);
    WSACleanup();
}

static bool send_whole(SOCKET link, const char* data, int length)
{
    for (int sent = 0; sent < length;) {
        int result = static_cast<int>(send(link, data + sent, length - sent, 0));
        if (result < 0)
            return false;
        sent += result;
    }
    return true;
}

static download_outcome fail_download(SOCKET link, FILE* image)
{
    fclose(image);
    release_server_link(link);
    remove_file(image_file);
    return download_outcome::failed;
}

download_outcome download_image(SOCKET link, const serial_record& record)
{
    char request[update_request_length + 1];
    encode_update_request(record, request);
    if (!send_whole(link, request, static_cast<int>(strlen(request)))) {
        printf("send : %d\n", WSAGetLastError());
        release_server_link(link);
        return download_outcome::failed;
    }
    FILE* image = create_new_file(image_file);
    if (!image) {
        printf("cannot create %s: %s\n", image_file, strerror(errno));
        release_server_link(link);
        return download_outcome::failed;
    }
    // Images run to megabytes: write them in large blocks.
    setvbuf(image, nullptr, _IOFBF, 64 * 1024);
    bool data_came = false;
    char chunk[512 + 1];
    for (;;) {
        int received = static_cast<int>(recv(link, chunk, 512, 0));
        if (received == 0)
            break;
        if (received < 0) {
            printf("recv : %d\n", WSAGetLastError());
            return fail_download(link, image);
        }
        chunk[received] = '\0';
        fprintf(image, "%s", chunk);
        data_came = true;
    }
    bool written = !ferror(image);
    if (fclose(image) != 0)
        written = false;
    int write_error = errno;
    release_server_link(link);
    if (!written) {
        printf("cannot write %s: %s\n", image_file, strerror(write_error));
        remove_file(image_file);
        return download_outcome::failed;
    }
    if (!data_came) {
        printf("Wrong serial number!\n");
        return download_outcome::empty_reply;
    }
    return download_outcome::image_received;
}
