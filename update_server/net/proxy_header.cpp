/*
 * Recognises a PROXY protocol header (version 1 or 2) at the start of a connection's bytes and,
 * once it is whole, reports its length and the client address and port it names. The same file
 * parses operator-written address ranges and tests addresses against them. parse_proxy_header
 * compares the bytes that have arrived so far with each signature, so a partial prefix counts as
 * incomplete rather than invalid, and then hands the bytes to parse_v2 or parse_v1. Both of those
 * return a default header (incomplete) while more bytes could still make it valid. unmapped is
 * applied to header addresses, range networks and tested addresses alike, so IPv4-mapped IPv6 is
 * handled as IPv4 everywhere.
 */
#include "net/proxy_header.hpp"

#include <cstring>

namespace {

const unsigned char v2_signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
const char v1_signature[] = "PROXY ";
// Longest version 1 line accepted, CR LF included. parse_v1 refuses a longer line, and also 107
// bytes that have no line feed yet, since such a line could only grow past the limit.
constexpr std::size_t v1_most = 107;

// State invalid with its reason; length stays 0 and names_client false.
proxy_header invalid(const std::string& problem)
{
    proxy_header header;
    header.state = proxy_header::status::invalid;
    header.problem = problem;
    return header;
}

// Whether what came so far is the start of `prefix`.
bool starts_like(const unsigned char* data, std::size_t size, const void* prefix,
                 std::size_t prefix_size)
{
    // Compares only as many bytes as have arrived, so three bytes matching the first three of a
    // signature count as a match. With size 0 the comparison covers nothing and matches, which is
    // why parse_proxy_header handles size 0 first.
    return memcmp(data, prefix, size < prefix_size ? size : prefix_size) == 0;
}

// An IPv4 client a balancer names in IPv6 form (::ffff:192.0.2.7) is the
// IPv4 client it is, in the log and in the caps alike.
asio::ip::address unmapped(const asio::ip::address& address)
{
    // Turns ::ffff:a.b.c.d into the plain IPv4 address a.b.c.d; every other address is returned as
    // given.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// The fixed part is 16 bytes: the 12-byte signature, then byte 12 (version in the high nibble,
// command in the low one), byte 13 (family in the high nibble, transport in the low one) and bytes
// 14-15 (the big-endian length of what follows).
proxy_header parse_v2(const unsigned char* data, std::size_t size)
{
    if (size < 16)
        return {};
    if ((data[12] & 0xF0) != 0x20)
        return invalid("PROXY header of an unknown version");
    unsigned command = data[12] & 0x0F;
    if (command > 1)
        return invalid("PROXY header with an unknown command");
    // The length field is 16 bits, so this cannot overflow. For example, bytes 0x00 0x0C give 16 +
    // 12 = 28, a bare IPv4 header. Lengths over proxy_header_most are refused before waiting for
    // them, so a caller never needs to buffer more than that.
    std::size_t length = 16 + (static_cast<std::size_t>(data[14]) << 8 | data[15]);
    if (length > proxy_header_most)
        return invalid("PROXY header too long");
    // Waits for the whole declared length, TLVs after the addresses included, so header.length
    // lets the caller skip all of it.
    if (size < length)
        return {};
    proxy_header header;
    header.state = proxy_header::status::complete;
    header.length = length;
    if (command == 0)  // LOCAL: the balancer's own connection (a health check)
        return header;
    const unsigned char* body = data + 16;
    std::size_t body_size = length - 16;
    switch (data[13]) {
    case 0x11: {  // TCP over IPv4
        // IPv4 body: source 4, destination 4, source port 2, destination port 2, which is 12
        // bytes, with the source port at offset 8. A longer body (TLVs) is accepted.
        if (body_size < 12)
            return invalid("PROXY header too short for its IPv4 addresses");
        asio::ip::address_v4::bytes_type bytes;
        memcpy(bytes.data(), body, 4);
        header.client = asio::ip::address_v4(bytes);
        header.client_port = static_cast<std::uint16_t>(body[8] << 8 | body[9]);
        break;
    }
    case 0x21: {  // TCP over IPv6
        // IPv6 body: 16 + 16 + 2 + 2 = 36 bytes, with the source port at offset 32.
        if (body_size < 36)
            return invalid("PROXY header too short for its IPv6 addresses");
        asio::ip::address_v6::bytes_type bytes;
        memcpy(bytes.data(), body, 16);
        header.client = unmapped(asio::ip::address_v6(bytes));
        header.client_port = static_cast<std::uint16_t>(body[32] << 8 | body[33]);
        break;
    }
    // Only families 0-3 and transports 0-2 are known. The known ones end here, complete with
    // names_client false, so the connection keeps its own address.
    default:
        // Unspecified, a UNIX socket, or a datagram transport: the
        // connection's own address, as the protocol has it.
        if (data[13] >> 4 > 3 || (data[13] & 0x0F) > 2)
            return invalid("PROXY header of an unknown address family or transport");
        return header;
    }
    header.names_client = true;
    return header;
}

// Accepts decimal 0-65535 with no sign and no leading zero ("0" alone is allowed). The five-digit
// cap keeps value small before the range check: "65536" passes the length test, then fails here.
bool parse_port(const std::string& text, std::uint16_t& port)
{
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n"
// or "PROXY UNKNOWN...\r\n".
proxy_header parse_v1(const unsigned char* data, std::size_t size)
{
    const unsigned char* end = static_cast<const unsigned char*>(memchr(data, '\n', size));
    // No line feed yet: incomplete, unless 107 bytes have already come without one.
    if (!end)
        return size >= v1_most ? invalid("PROXY header too long") : proxy_header{};
    std::size_t length = static_cast<std::size_t>(end - data) + 1;
    if (length > v1_most)
        return invalid("PROXY header too long");
    if (length < 2 || end[-1] != '\r')
        return invalid("PROXY header not ended by CR LF");
    // Drops the 6-byte "PROXY " and the CR LF. For example, "PROXY UNKNOWN\r\n" is 15 bytes,
    // giving a 7-character line "UNKNOWN".
    std::string line(reinterpret_cast<const char*>(data) + 6, length - 8);
    proxy_header header;
    header.state = proxy_header::status::complete;
    header.length = length;
    // UNKNOWN, alone or followed by a space and anything else, is complete and names no client;
    // the rest is ignored.
    if (line.compare(0, 7, "UNKNOWN") == 0 && (line.size() == 7 || line[7] == ' '))
        return header;
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        std::size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space - start));
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6"))
        return invalid("malformed PROXY header");
    // Only the characters of an address: no NUL (which would end it early),
    // no scope, nothing behind it.
    for (int i : {1, 2})
        if (fields[i].empty() ||
            fields[i].find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
            return invalid("malformed PROXY header");
    // One error code carries through: the destination is parsed only when the source parsed.
    asio::error_code error;
    asio::ip::address source = asio::ip::make_address(fields[1], error);
    asio::ip::address destination;
    if (!error)
        destination = asio::ip::make_address(fields[2], error);
    std::uint16_t source_port, destination_port;
    bool v4 = fields[0] == "TCP4";
    if (error || source.is_v4() != v4 || destination.is_v4() != v4 ||
        !parse_port(fields[3], source_port) || !parse_port(fields[4], destination_port))
        return invalid("malformed PROXY header");
    header.names_client = true;
    header.client = unmapped(source);
    header.client_port = source_port;
    return header;
}

}  // namespace

// The version 2 signature is 12 bytes and the version 1 prefix 6. A connection whose first bytes
// fit neither is refused at once.
proxy_header parse_proxy_header(const unsigned char* data, std::size_t size)
{
    if (size == 0)
        return {};
    if (starts_like(data, size, v2_signature, sizeof v2_signature))
        return parse_v2(data, size);
    // Fewer than 6 bytes that match "PROXY " so far are incomplete; parse_v1 needs the whole
    // prefix to have arrived.
    if (starts_like(data, size, v1_signature, sizeof v1_signature - 1))
        return size < sizeof v1_signature - 1 ? proxy_header{} : parse_v1(data, size);
    return invalid("no PROXY header from a balancer address");
}

// The text before any slash is the address. Without a slash the prefix is the family's full
// length, meaning a single address.
bool parse_address_range(const std::string& text, address_range& range)
{
    std::size_t slash = text.find('/');
    asio::error_code error;
    asio::ip::address network = asio::ip::make_address(text.substr(0, slash), error);
    if (error)
        return false;
    network = unmapped(network);
    unsigned most = network.is_v4() ? 32 : 128;
    unsigned prefix = most;
    if (slash != std::string::npos) {
        std::string digits = text.substr(slash + 1);
        // At most three digits and nothing else, so stoul cannot throw. "/0" is accepted and
        // matches the whole family.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        prefix = static_cast<unsigned>(std::stoul(digits));
        if (prefix > most)
            return false;
    }
    range.network = network;
    range.prefix_length = prefix;
    return true;
}

// Compares whole bytes while at least 8 prefix bits remain, then a partial byte. For /20: bytes 0
// and 1 use mask 0xFF, byte 2 uses 0xF0, and then the bits run out. A /0 range compares nothing
// and contains every address of its family.
bool in_range(const asio::ip::address& address, const address_range& range)
{
    asio::ip::address plain = unmapped(address);
    if (plain.is_v4() != range.network.is_v4())
        return false;
    unsigned char a[16], b[16];
    std::size_t size = plain.is_v4() ? 4 : 16;
    if (plain.is_v4()) {
        memcpy(a, plain.to_v4().to_bytes().data(), 4);
        memcpy(b, range.network.to_v4().to_bytes().data(), 4);
    } else {
        memcpy(a, plain.to_v6().to_bytes().data(), 16);
        memcpy(b, range.network.to_v6().to_bytes().data(), 16);
    }
    unsigned bits = range.prefix_length;
    for (std::size_t i = 0; i < size && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        // For 1-7 remaining bits, the top bits of the byte: 3 bits give 0xE0.
        unsigned mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
        if ((a[i] & mask) != (b[i] & mask))
            return false;
    }
    return true;
}

// True at the first range that holds the address; an empty list holds nothing.
bool in_any_range(const asio::ip::address& address, const std::vector<address_range>& ranges)
{
    for (const address_range& range : ranges)
        if (in_range(address, range))
            return true;
    return false;
}
