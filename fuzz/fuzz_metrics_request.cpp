// The metrics endpoint's reading of a request header: only the request line
// decides, and only GET or HEAD of /metrics over HTTP/1.0 or 1.1 is answered
// with the metrics.
#include <cstddef>
#include <cstdint>
#include <string>

#include "observe/metrics_request.hpp"

namespace {

bool starts_with(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The request line as the endpoint reads it: up to the first LF, without a
// CR before it.
std::string request_line(const std::string& header)
{
    std::string line = header.substr(0, header.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string header(reinterpret_cast<const char*>(data), size);
    metrics_answer answer = judge_metrics_request(header);
    std::string line = request_line(header);
    if (answer == metrics_answer::metrics && line != "GET /metrics HTTP/1.0" &&
        line != "GET /metrics HTTP/1.1" && line != "HEAD /metrics HTTP/1.0" &&
        line != "HEAD /metrics HTTP/1.1")
        __builtin_trap();
    if (answer != metrics_answer::bad_request &&
        !(line.size() >= 9 && (line.compare(line.size() - 9, 9, " HTTP/1.0") == 0 ||
                               line.compare(line.size() - 9, 9, " HTTP/1.1") == 0)))
        __builtin_trap();
    if (answer == metrics_answer::method_not_allowed &&
        (starts_with(line, "GET ") || starts_with(line, "HEAD ")))
        __builtin_trap();
    // What follows the request line changes nothing.
    if (header.find('\n') != std::string::npos &&
        judge_metrics_request(line + "\r\nX-Other: y\r\n\r\n") != answer)
        __builtin_trap();
    return 0;
}
