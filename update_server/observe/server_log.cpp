#include "observe/server_log.hpp"

#include <asio/post.hpp>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr std::size_t most_pending = 64 * 1024;
constexpr int refusals_logged_per_second = 20;

// The time in front of each line; the date and time of day are worked out
// once a second.
std::string timestamp()
{
    static time_t second = -1;
    static char text[40];
    static size_t length = 0;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != second) {
        second = now.tv_sec;
        std::tm utc;
        gmtime_r(&now.tv_sec, &utc);
        length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    }
    unsigned milliseconds = static_cast<unsigned>(now.tv_nsec / 1000000);
    char tail[8] = {'.', static_cast<char>('0' + milliseconds / 100),
                    static_cast<char>('0' + milliseconds / 10 % 10),
                    static_cast<char>('0' + milliseconds % 10), 'Z', ' ', 0, 0};
    return std::string(text, length) + tail;
}

}  // namespace

// Its device and inode are those JOURNAL_STREAM names.
bool standard_error_is_journal()
{
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat info;
    if (!stream || sscanf(stream, "%llu:%llu", &device, &inode) != 2 ||
        fstat(STDERR_FILENO, &info) != 0)
        return false;
    return info.st_dev == device && info.st_ino == inode;
}

void log_failure_before_start(const std::string& text)
{
    fprintf(stderr, "%s%s\n", standard_error_is_journal() ? "<3>" : "", text.c_str());
}

// Standard error's open description may be shared with other programs, so
// its flags are never changed: a pipe or terminal is opened anew, non-blocking
// in this description only; a socket (the journal's) takes sends that don't
// wait; a file never holds a write up.
server_log::server_log(asio::io_context& io) : io_(io), to_journal_(standard_error_is_journal())
{
    struct stat info;
    if (fstat(STDERR_FILENO, &info) != 0)
        return;
    if (S_ISSOCK(info.st_mode)) {
        route_ = route::send;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0)
            fd_ = own;
        else if (S_ISFIFO(info.st_mode))
            route_ = route::poll_then_write;
    }
}

server_log::~server_log()
{
    if (fd_ != STDERR_FILENO)
        close(fd_);
}

long server_log::write_some(const char* data, std::size_t length)
{
    switch (route_) {
    case route::send:
        return send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case route::poll_then_write: {
        // A pipe with room takes up to PIPE_BUF bytes without waiting.
        pollfd entry{fd_, POLLOUT, 0};
        if (poll(&entry, 1, 0) != 1) {
            errno = EAGAIN;
            return -1;
        }
        return write(fd_, data, std::min<std::size_t>(length, PIPE_BUF));
    }
    default:
        return write(fd_, data, length);
    }
}

void server_log::line(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    add(text);
}

void server_log::line_at(priority level, const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    add(text, level);
}

void server_log::add(const std::string& text, priority level)
{
    std::string entry = to_journal_ ? "<" + std::to_string(level) + ">" : timestamp();
    if (dropped_ != 0)
        entry += "(" + std::to_string(dropped_) + " log lines dropped before this one) ";
    entry += text;
    entry += '\n';
    if (pending_.size() + entry.size() > most_pending) {
        ++dropped_;
        ++dropped_total_;
        return;
    }
    dropped_ = 0;
    pending_ += entry;
    // Lines written in one round of the event loop go out in one write.
    if (!flush_posted_) {
        flush_posted_ = true;
        asio::post(io_, [this] {
            flush_posted_ = false;
            flush();
        });
    }
}

void server_log::limited(const std::string& text, const std::string& kind, priority level)
{
    if (++logged_this_second_[kind] <= refusals_logged_per_second)
        return add(text, level);
    ++refusals_counted_[kind];
    refusal_priorities_[kind] = level;
}

void server_log::summarise_refusals()
{
    logged_this_second_.clear();
    flush();
    if (dropped_ != 0)
        add("standard error could not take them", warning);
    if (refusals_counted_.empty())
        return;
    // At the most urgent priority of what it sums up.
    priority level = info;
    std::string summary = "and in the last second besides:";
    const char* separator = " ";
    for (const auto& [reason, count] : refusals_counted_) {
        summary += separator + std::to_string(count) + " x " + reason;
        separator = "; ";
        level = std::min(level, refusal_priorities_[reason]);
    }
    refusals_counted_.clear();
    refusal_priorities_.clear();
    add(summary, level);
}

void server_log::flush()
{
    while (!pending_.empty()) {
        long written = write_some(pending_.data(), pending_.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // full for now (or gone): the next line or the next second tries again
        pending_.erase(0, static_cast<size_t>(written));
    }
}

void server_log::flush_at_exit()
{
    for (int tries = 0; tries < 20 && !pending_.empty(); ++tries) {
        flush();
        if (pending_.empty())
            break;
        pollfd entry{fd_, POLLOUT, 0};
        if (poll(&entry, 1, 100) < 0)
            break;
    }
}
