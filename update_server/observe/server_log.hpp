#pragma once
// The server's log on standard error. Serving never waits for it: lines are
// gathered and written without blocking (through a description of its own,
// or a send that doesn't wait, so that the flags of the standard error it
// shares with others stay as they were); when standard error can't take them
// and too many are waiting, new lines are dropped and the next line that gets
// through says how many. Refusals beyond a few a second are counted and
// summarised once a second instead of logged one by one.
//
// When standard error is the journal (systemd's JOURNAL_STREAM names it),
// lines carry no time of their own (the journal adds it) and start with
// their priority as the journal reads it ("<4>" for a warning); elsewhere
// they start with the time.
#include <asio/io_context.hpp>

#include <cstddef>
#include <map>
#include <string>

class server_log {
public:
    explicit server_log(asio::io_context& io);
    ~server_log();
    server_log(const server_log&) = delete;
    server_log& operator=(const server_log&) = delete;

    // Priorities as syslog numbers them.
    enum priority { error = 3, warning = 4, notice = 5, info = 6 };

    // One line of priority info, the time put in front and the line end behind.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same at another priority.
    void line_at(priority level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A line of a kind that can come in floods (refusals, unknown serial
    // numbers): beyond a few a second of each kind only counted.
    void limited(const std::string& text, const std::string& kind, priority level = info);
    // Called once a second: logs the refusals that were only counted, and
    // the lines dropped if no line got through since.
    void summarise_refusals();
    // Writes what it can now, without blocking.
    void flush();
    // At exit: waits a little for standard error to take the rest.
    void flush_at_exit();

    // Lines dropped since the start.
    unsigned long long dropped_total() const { return dropped_total_; }

private:
    void add(const std::string& text, priority level = info);
    long write_some(const char* data, std::size_t length);

    enum class route { write, send, poll_then_write };
    int fd_ = 2;
    route route_ = route::write;

    asio::io_context& io_;
    std::string pending_;
    std::size_t dropped_ = 0;
    unsigned long long dropped_total_ = 0;
    bool to_journal_ = false;
    bool flush_posted_ = false;
    std::map<std::string, int> logged_this_second_;
    std::map<std::string, unsigned long> refusals_counted_;
    std::map<std::string, priority> refusal_priorities_;
};

// Whether standard error is the stream systemd's journal handed us.
bool standard_error_is_journal();
// A line on standard error before the log exists (a start that fails): at
// priority error for the journal.
void log_failure_before_start(const std::string& text);
