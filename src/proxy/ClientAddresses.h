// Addresses on the client side: the literal the listener binds to, the ranges of peers it
// lets in (CIDR, IPv4 and IPv6), how a peer's address is shown in a log line, and the count
// of refusals per address behind the listener's warnings. Parsing, matching and counting
// only, no I/O; plain values, usable on any thread (a RefusalLog by one at a time).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// An IPv4 or IPv6 address as 16 bytes; IPv4 is kept in its mapped form (::ffff:a.b.c.d), so
// a peer reaching a dual-stack socket and one reaching an IPv4 socket compare the same.
struct IpAddress {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;  // written as an IPv4 literal (or a mapped peer)
};

// A literal IPv4 ("0.0.0.0", "192.0.2.1") or IPv6 ("::", "::1") address, nothing else (no
// host names, no brackets, no zone). False when text is not one.
bool parseIpAddress(const std::string& text, IpAddress& address);

// One range of allowed peers: "10.0.0.0/8", "::1/128", or a bare address (one host).
struct ClientRange {
    IpAddress network;
    unsigned prefix = 0;  // bits of the mapped 128-bit form that must match
};

// False when text is not an address with an optional prefix length in range (0-32 for IPv4,
// 0-128 for IPv6). Bits beyond the prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8).
bool parseClientRange(const std::string& text, ClientRange& range);

// True when list is empty (everyone is let in) or address lies in one of its ranges. An IPv4
// peer (also one mapped on a dual-stack socket) lies in an IPv4 range, or in an IPv6 range
// only when that range is written inside ::ffff:0:0/96.
bool clientAllowed(const std::vector<ClientRange>& list, const IpAddress& address);

// The peer of an accepted socket; false for a family other than IPv4 and IPv6.
bool addressOfPeer(const sockaddr_storage& peer, IpAddress& address);
// The address as a log line shows it: IPv4 (also a mapped peer) dotted, IPv6 compressed.
std::string addressText(const IpAddress& address);

// Refused peers, counted so that one connecting in a loop cannot flood the log: the first
// refusal of an address in an interval is told at once, the others of that interval only
// counted, and their count told once the interval is over. At most maxAddresses are told
// apart within an interval; refusals from further addresses are counted together under
// kOtherAddresses.
class RefusalLog {
public:
    static constexpr const char* kOtherAddresses = "other addresses";

    explicit RefusalLog(int64_t intervalMs, size_t maxAddresses = 1024)
        : intervalMs_(intervalMs), maxAddresses_(maxAddresses) {}

    // Counts one refusal; true when it is the first of its address's interval (tell it now).
    bool refused(const std::string& address, int64_t nowMs);
    // The addresses whose interval is over, with the refusals after the first one (only those
    // with some); their intervals end, so the next refusal is told at once again.
    std::vector<std::pair<std::string, size_t>> due(int64_t nowMs);

private:
    struct Entry {
        int64_t since = 0;  // when the first refusal of the interval was told
        size_t more = 0;    // refusals counted after it
    };
    const int64_t intervalMs_;
    const size_t maxAddresses_;
    std::map<std::string, Entry> entries_;
    int64_t nextDue_ = 0;  // no interval ends before this
};
