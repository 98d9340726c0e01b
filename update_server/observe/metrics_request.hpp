#pragma once
// What the metrics endpoint makes of a request's header: the answer its
// request line (METHOD SP TARGET SP HTTP/1.x) calls for.
#include <string>

enum class metrics_answer {
    metrics,             // GET or HEAD /metrics: the text
    bad_request,         // no request line of HTTP/1.0 or 1.1
    method_not_allowed,  // another method than GET or HEAD
    not_found,           // another target than /metrics
};

// `header`: the request's bytes up to its blank line, as received.
metrics_answer judge_metrics_request(const std::string& header);
