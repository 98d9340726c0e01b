#pragma once
// What a session may see of the server: admission, the image store, the
// limit on unknown serial numbers, its limits, the counters, the log, the
// clock, and whom to tell that it has ended.
#include <cstdint>
#include <functional>

#include "admission/admission.hpp"
#include "admission/unknown_serial_limit.hpp"
#include "images/image_store.hpp"
#include "observe/server_log.hpp"
#include "observe/server_metrics.hpp"
#include "session/download_rate_rule.hpp"

namespace asio {
class io_context;
}

namespace update_server_detail {

struct session_limits {
    std::uint64_t idle_timeout_ms;
    download_rate_limits download;
};

struct session_context {
    asio::io_context& io;
    admission_policy& admission;
    image_store& images;
    unknown_serial_limit& unknown_limit;
    session_limits limits;
    server_counters& counters;
    server_log& log;
    // Milliseconds on the server's clock, the one admission's deadlines use.
    std::function<std::uint64_t()> now_ms;
    // The session's connection is closed; its slot is to be ended.
    std::function<void(slot_id)> ended;
};

}  // namespace update_server_detail
