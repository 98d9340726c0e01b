// The PROXY header as a balancer's connection brings it, in whatever pieces:
// the verdict on the whole bytes is the verdict on the header's own bytes,
// every shorter start of a header waits for more, and a connection never
// waits for more beyond the longest header taken.
#include <cstddef>
#include <cstdint>

#include "net/proxy_header.hpp"

namespace {

bool same(const proxy_header& a, const proxy_header& b)
{
    return a.state == b.state && a.length == b.length && a.names_client == b.names_client &&
           a.client == b.client && a.client_port == b.client_port;
}

void check_whole(const proxy_header& header, std::size_t size)
{
    using status = proxy_header::status;
    if (header.state == status::complete &&
        (header.length == 0 || header.length > size || header.length > proxy_header_most))
        __builtin_trap();
    if (header.state == status::incomplete && size >= proxy_header_most)
        __builtin_trap();
    if (header.state == status::invalid && header.problem.empty())
        __builtin_trap();
    if (header.names_client && header.state != status::complete)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using status = proxy_header::status;
    proxy_header whole = parse_proxy_header(data, size);
    check_whole(whole, size);
    for (std::size_t part = 0; part < size && part <= proxy_header_most; ++part) {
        proxy_header start = parse_proxy_header(data, part);
        bool fits = whole.state == status::complete && part >= whole.length;
        if (fits ? !same(start, whole)
                 : start.state == status::complete ||
                       (whole.state == status::incomplete && start.state != status::incomplete))
            __builtin_trap();
    }
    return 0;
}
