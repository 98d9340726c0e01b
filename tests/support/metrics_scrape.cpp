/*
 * Reads the server's metrics over plain HTTP on loopback and picks single values out of the text.
 * The port comes from the server's log, each scrape is one fresh connection, and scrape_until
 * repeats scrapes of /metrics until a test on the body holds.
 */
#include "metrics_scrape.h"

#include "server_process.h"
#include "wait_until.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

int metrics_port(server_process& server)
{
    const std::string marker = "metrics on http://127.0.0.1:";
    std::string log = server.log();
    std::size_t at = log.find(marker);
    if (at == std::string::npos)
        return 0;
    // atoi stops at the first non-digit, so "...127.0.0.1:9100/metrics" gives 9100.
    return std::atoi(log.c_str() + at + marker.size());
}

std::string scrape(int port, const std::string& path, std::string& status)
{
    int fd = connect_loopback(port);
    std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    // The reply is whole only once the server closes the connection.
    read_to_end(fd, reply);
    close(fd);
    status = reply.substr(0, reply.find("\r\n"));
    std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

long long sample(const std::string& text, const std::string& name)
{
    // A newline must come before the name and a space after it: in "\nhits 5\n", name "hits"
    // matches, the offset skips newline, name and space, and stoll reads 5.
    std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos)
        return -1;
    return std::stoll(text.substr(at + name.size() + 2));
}

std::string scrape_until(int port, const std::function<bool(const std::string& text)>& done)
{
    std::string text, status;
    wait_until([&] {
        text = scrape(port, "/metrics", status);
        return done(text);
    });
    // The last body is returned whether or not done ever held.
    return text;
}

std::string scrape_until_sample(int port, const std::string& name, long long value)
{
    return scrape_until(port, [&](const std::string& text) { return sample(text, name) == value; });
}
