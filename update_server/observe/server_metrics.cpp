/*
 * Renders a metrics_snapshot in Prometheus text format. Each metric family gets its HELP and TYPE
 * lines from describe, followed by one or more samples from sample; single does both for a family
 * with one unlabelled sample. Families appear in a fixed order, ending with the process start time
 * and a build_info gauge whose version label is escaped.
 */
#include "observe/server_metrics.hpp"

#include <cstdio>

namespace {

// Indexed by request_outcome's value, so the order must follow the enum; the static_assert below
// checks only the count.
const char* outcome_names[] = {"complete", "no_image", "damaged", "malformed", "cut",
                               "evicted",  "refused",  "failed",  "no_request"};
static_assert(sizeof outcome_names / sizeof *outcome_names ==
              static_cast<int>(request_outcome::count));

// The help text is written as given, so it must not contain a line end.
void describe(std::string& text, const char* name, const char* type, const char* help)
{
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Labels come already written as name="value" pairs; with none, the braces are left out. For
// example, name "x", labels `a="b"` and value 3 give `x{a="b"} 3`.
void sample(std::string& text, const char* name, const std::string& labels,
            unsigned long long value)
{
    text += name;
    if (!labels.empty())
        text += "{" + labels + "}";
    text += " " + std::to_string(value) + "\n";
}

void single(std::string& text, const char* name, const char* type, const char* help,
            unsigned long long value)
{
    describe(text, name, type, help);
    sample(text, name, "", value);
}

// A label value as the format wants it: backslash, quote and line end escaped.
std::string escaped(const std::string& value)
{
    // Each backslash or quote gets a backslash in front, and a line end becomes the two characters
    // \n: a"b becomes a\"b.
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string metrics_text(const metrics_snapshot& s, const std::string& version)
{
    std::string text;
    const char* requests = "vellor_update_server_requests_total";
    describe(text, requests, "counter", "Connections ended, by how their request ended.");
    // One sample per outcome, zeros included, so every series exists from the first scrape on.
    // These label values are fixed words and need no escaping.
    for (int i = 0; i < static_cast<int>(request_outcome::count); ++i)
        sample(text, requests, std::string("outcome=\"") + outcome_names[i] + "\"",
               s.counters.requests[i]);
    single(text, "vellor_update_server_sent_bytes_total", "counter",
           "Image bytes handed to clients' connections.", s.counters.bytes_sent);
    single(text, "vellor_update_server_unknown_rate_refused_total", "counter",
           "Requests refused because their address or network asked for too many serial "
           "numbers with no image (--unknown-rate-per-address, --unknown-rate).",
           s.counters.unknown_rate_refused);
    const char* open = "vellor_update_server_connections";
    describe(text, open, "gauge", "Connections open now, by phase.");
    // Three samples under one family, one per phase.
    sample(text, open, "phase=\"waiting\"", s.connections_waiting);
    sample(text, open, "phase=\"busy\"", s.connections_busy);
    sample(text, open, "phase=\"finished\"", s.connections_finished);
    single(text, "vellor_update_server_image_store_hits_total", "counter",
           "Image look-ups answered by a verdict already made on that version.", s.image_hits);
    single(text, "vellor_update_server_image_store_misses_total", "counter",
           "Image look-ups that waited for their version's check.", s.image_misses);
    single(text, "vellor_update_server_image_store_verdicts", "gauge",
           "Image files the store knows: judged intact or damaged, or waiting for their check.",
           s.image_verdicts);
    single(text, "vellor_update_server_image_checks_waiting", "gauge",
           "Image files queued for their check or being checked.", s.image_checks_waiting);
    single(text, "vellor_update_server_log_lines_dropped_total", "counter",
           "Log lines dropped because standard error could not take them.",
           s.log_lines_dropped);
    single(text, "vellor_update_server_images_served", "gauge",
           "Image files judged intact and served.", s.images_served);
    single(text, "vellor_update_server_images_not_served", "gauge",
           "Image files that are not served (damaged, unreadable, too large...), as last "
           "judged.",
           s.images_not_served);
    describe(text, "process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    char start[32];
    // Seconds with three decimals, written directly because sample takes only whole numbers.
    snprintf(start, sizeof start, "%.3f", s.process_start_time);
    text += std::string("process_start_time_seconds ") + start + "\n";
    describe(text, "vellor_update_server_build_info", "gauge", "The server's version.");
    // build_info always reads 1; the version is carried in its label, escaped.
    sample(text, "vellor_update_server_build_info", "version=\"" + escaped(version) + "\"", 1);
    return text;
}
