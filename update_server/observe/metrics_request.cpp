/*
 * Classifies a request by its request line alone; headers after it are ignored. The version is
 * checked first, so a malformed line gets 400 even when its method is unknown.
 */
#include "observe/metrics_request.hpp"

metrics_answer judge_metrics_request(const std::string& header)
{
    // With no line feed, the whole header is the line.
    std::string line = header.substr(0, header.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::size_t first_space = line.find(' ');
    if (first_space == std::string::npos)
        return metrics_answer::bad_request;
    std::size_t second_space = line.find(' ', first_space + 1);
    if (second_space == std::string::npos)
        return metrics_answer::bad_request;
    // Everything after the second space: "GET /a b HTTP/1.1" gives "b HTTP/1.1", so a target with
    // a space is a bad request.
    std::string version = line.substr(second_space + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return metrics_answer::bad_request;
    std::string method = line.substr(0, first_space);
    if (method != "GET" && method != "HEAD")
        return metrics_answer::method_not_allowed;
    // The target must be exactly "/metrics": "/metrics?x" or "/metrics/" is not found.
    if (line.compare(first_space + 1, second_space - first_space - 1, "/metrics") != 0)
        return metrics_answer::not_found;
    return metrics_answer::metrics;
}
