#pragma once
// The server's log on standard error. Serving never waits for it: lines are
// gathered and written without blocking (through a description of its own,
// or a send that doesn't wait, so that the flags of the standard error it
// shares with others stay as they were); when standard error can't take them
// and too many are waiting, new lines are dropped and the next line that gets
// through says how many. Refusals beyond a few a second are counted and
// summarised once a second instead of logged one by one.
#include <asio.hpp>

#include <cstddef>
#include <map>
#include <string>

class server_log {
public:
    explicit server_log(asio::io_context& io);
    ~server_log();
    server_log(const server_log&) = delete;
    server_log& operator=(const server_log&) = delete;

    // One line, the time put in front and the line end behind.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A line of a kind that can come in floods (refusals, unknown serial
    // numbers): beyond a few a second of each kind only counted.
    void limited(const std::string& text, const std::string& kind);
    // Called once a second: logs the refusals that were only counted, and
    // the lines dropped if no line got through since.
    void summarise_refusals();
    // Writes what it can now, without blocking.
    void flush();
    // At exit: waits a little for standard error to take the rest.
    void flush_at_exit();

    std::size_t dropped() const { return dropped_; }

private:
    void add(std::string text);
    long write_some(const char* data, std::size_t length);

    enum class route { write, send, poll_then_write };
    int fd_ = 2;
    route route_ = route::write;

    asio::io_context& io_;
    std::string pending_;
    std::size_t dropped_ = 0;
    bool flush_posted_ = false;
    std::map<std::string, int> logged_this_second_;
    std::map<std::string, unsigned long> refusals_counted_;
};
