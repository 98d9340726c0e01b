#include "server/server_link.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/system.h"
#include "server/update_request.h"

#ifndef VELLOR_SERVER_HOST
#error "VELLOR_SERVER_HOST must be defined by the build"
#endif

const char* server_host()
{
    return VELLOR_SERVER_HOST;
}

// "host:port" of the update server this run talks to, for the messages.
static char server_address[300];

static void name_server_address(unsigned short port)
{
    const char* host = server_host();
    snprintf(server_address, sizeof server_address, strchr(host, ':') ? "[%s]:%u" : "%s:%u",
             host, port);
}

void show_update_server(long long port)
{
    name_server_address(static_cast<unsigned short>(port & 0xFFFF));
    printf("update server: %s\n", server_address);
}

// The socket layer's number, then in plain words where and why; the time-out
// is the program's own, so it says so itself.
static void report_connect_failure(int error)
{
    printf("connect : %d\n", error);
    if (error == socket_timed_out_error())
        printf("cannot connect to the update server %s: no answer within %d s\n", server_address,
               connect_timeout_ms / 1000);
    else
        printf("cannot connect to the update server %s: %s\n", server_address,
               socket_error_text(error));
}

static void report_link_failure(const char* call, int error)
{
    printf("%s : %d\n", call, error);
    printf("the connection to the update server %s failed: %s\n", server_address,
           socket_error_text(error));
}

// The system's words for a receive time-out ("Resource temporarily
// unavailable") would not tell the owner what happened.
static void report_silent_server(int error, int silence_ms)
{
    printf("recv : %d\n", error);
    printf("the update server %s sent nothing for %d s\n", server_address, silence_ms / 1000);
}

// A stream socket of the family, or INVALID_SOCKET with the socket layer's
// last error set.
static SOCKET new_socket(int family)
{
    SOCKET link = socket(family, SOCK_STREAM, 0);
    if (link != INVALID_SOCKET) {
        keep_socket_from_commands(link);
        set_socket_timeouts(link, connect_timeout_ms, receive_timeout_ms);
    }
    return link;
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
    // A connection that stood and was already dropped again is the server's
    // answer, not a failed connect: reading from it tells the rest.
    int error = pending_socket_error(link);
    if (error != 0 && !socket_error_after_connecting(error)) {
        set_socket_error(error);
        return false;
    }
    return true;
}

// One attempt, bounded by the connect time-out the same way on every system
// (a send time-out does not bound a connect everywhere).
static bool connect_to(SOCKET link, const sockaddr* address, socklen_t length)
{
    set_socket_blocking(link, false);
    bool connected = connect(link, address, length) == 0;
    if (!connected && socket_call_would_block())
        connected = finish_connect(link);
    if (connected)
        set_socket_blocking(link, true);
    return connected;
}

// Tries the host's addresses in order, of whatever family, each on a fresh
// socket, since an attempt that timed out leaves its socket unusable. An
// address whose family this system can't open counts as one more that failed.
static bool connect_to_any_address(SOCKET& link, const addrinfo* addresses)
{
    bool any_socket = false;
    for (const addrinfo* entry = addresses; entry; entry = entry->ai_next) {
        link = new_socket(entry->ai_family);
        if (link == INVALID_SOCKET)
            continue;
        any_socket = true;
        if (connect_to(link, entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen)))
            return true;
        int error = WSAGetLastError();
        closesocket(link);
        set_socket_error(error);
    }
    int error = WSAGetLastError();
    if (any_socket)
        report_connect_failure(error);
    else
        printf("socket : %d\n", error);
    return false;
}

// The host's addresses, IPv4 and IPv6 in the resolver's order, or null.
static addrinfo* look_up_host(const char* host, unsigned short port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    snprintf(service, sizeof service, "%u", port);
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host, service, &hints, &addresses) != 0)
        return nullptr;
    return addresses;
}

bool connect_update_server(long long port, SOCKET& link)
{
    WSADATA data;
    if (WSAStartup(2, &data) != 0) {
        printf("WSAStartup failed\n");
        return false;
    }
    unsigned short tcp_port = static_cast<unsigned short>(port & 0xFFFF);
    name_server_address(tcp_port);
    // A dotted IPv4 address is used as it is, without a lookup.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(tcp_port);
    address.sin_addr.s_addr = inet_addr(server_host());
    if (address.sin_addr.s_addr != INADDR_NONE) {
        link = new_socket(AF_INET);
        if (link == INVALID_SOCKET) {
            printf("socket : %d\n", WSAGetLastError());
            return false;
        }
        if (connect_to(link, reinterpret_cast<const sockaddr*>(&address), sizeof address))
            return true;
        report_connect_failure(WSAGetLastError());
        return false;
    }
    addrinfo* addresses = look_up_host(server_host(), tcp_port);
    if (!addresses) {
        printf("host not found : %s\n", server_host());
        return false;
    }
    bool connected = connect_to_any_address(link, addresses);
    freeaddrinfo(addresses);
    return connected;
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
    remove_own_file(image_file);
    return download_outcome::failed;
}

// A server that sends a little now and then is cut off all the same.
static download_outcome fail_too_slow(SOCKET link, FILE* image, const download_limits& limits)
{
    printf("download too slow: no whole image within %d s; nothing was flashed\n",
           limits.whole_ms / 1000);
    return fail_download(link, image);
}

// The server gives up on a connection that waits too long for its request; a
// closed connection reads as readable with nothing to read.
static bool server_has_closed(SOCKET link)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(link, &readable);
    timeval no_wait{0, 0};
    if (select(static_cast<int>(link + 1), &readable, nullptr, nullptr, &no_wait) != 1)
        return false;
    char next;
    return recv(link, &next, 1, MSG_PEEK) <= 0;
}

static bool send_request(SOCKET link, const serial_record& record)
{
    if (server_has_closed(link)) {
        printf("The update server has closed the connection. Please run the update again!\n");
        release_server_link(link);
        return false;
    }
    char request[update_request_length + 1];
    encode_update_request(record, request);
    if (!send_whole(link, request, static_cast<int>(strlen(request)))) {
        report_link_failure("send", WSAGetLastError());
        release_server_link(link);
        return false;
    }
    return true;
}

using download_clock = std::chrono::steady_clock;

static long long milliseconds_until(download_clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - download_clock::now())
        .count();
}

// Images run to megabytes: they arrive in large blocks, and each is written
// as it came, with no copy in between.
static char receive_buffer[64 * 1024];

download_outcome download_image(SOCKET link, const serial_record& record,
                                const download_limits& limits, hex_check_result& check,
                                stored_image& written)
{
    if (!send_request(link, record))
        return download_outcome::failed;
    FILE* image = create_new_file(image_file);
    if (!image) {
        printf("cannot create %s: %s\n", image_file, strerror(errno));
        release_server_link(link);
        return download_outcome::failed;
    }
    setvbuf(image, nullptr, _IONBF, 0);
    hex_check image_check;
    start_hex_check(image_check);
    XXH3_state_t digest;
    XXH3_64bits_reset(&digest);
    long long stored = 0;
    download_clock::time_point deadline =
        download_clock::now() + std::chrono::milliseconds(limits.whole_ms);
    set_receive_timeout(link, limits.silence_ms);
    for (;;) {
        long long left_ms = milliseconds_until(deadline);
        if (left_ms <= 0)
            return fail_too_slow(link, image, limits);
        if (left_ms < limits.silence_ms)
            set_receive_timeout(link, static_cast<int>(left_ms));
        int received = static_cast<int>(recv(link, receive_buffer, sizeof receive_buffer, 0));
        if (received == 0)
            break;
        if (received < 0 && milliseconds_until(deadline) <= 0)
            return fail_too_slow(link, image, limits);
        if (received < 0) {
            int error = WSAGetLastError();
            if (socket_receive_timed_out(error))
                report_silent_server(error, limits.silence_ms);
            else
                report_link_failure("recv", error);
            return fail_download(link, image);
        }
        if (stored + received > limits.image_bytes) {
            printf("image too large: the update server sent more than %lld bytes; nothing was "
                   "flashed\n",
                   limits.image_bytes);
            return fail_download(link, image);
        }
        fwrite(receive_buffer, 1, static_cast<size_t>(received), image);
        feed_hex_check(image_check, receive_buffer, static_cast<size_t>(received));
        XXH3_64bits_update(&digest, receive_buffer, static_cast<size_t>(received));
        stored += received;
    }
    bool stored_whole = !ferror(image) && identify_open_file(image, written.file);
    int write_error = errno;
    if (fclose(image) != 0 && stored_whole) {
        stored_whole = false;
        write_error = errno;
    }
    release_server_link(link);
    if (!stored_whole) {
        printf("cannot write %s: %s\n", image_file, strerror(write_error));
        remove_own_file(image_file);
        return download_outcome::failed;
    }
    // What the check saw: a file under the name of another size was changed
    // behind the download's back.
    written.file.size = static_cast<unsigned long long>(stored);
    written.digest = XXH3_64bits_digest(&digest);
    if (stored == 0) {
        printf("Wrong serial number!\n");
        return download_outcome::empty_reply;
    }
    check = finish_hex_check(image_check);
    return download_outcome::image_received;
}
