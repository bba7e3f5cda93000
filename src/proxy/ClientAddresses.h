// Addresses on the client side: the literal the listener binds to, the ranges of peers it
// lets in (CIDR, IPv4 and IPv6) and how a peer's address is shown in a log line. Parsing
// and matching only, no I/O; plain values, usable on any thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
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

// True when list is empty (everyone is let in) or address lies in one of its ranges.
bool clientAllowed(const std::vector<ClientRange>& list, const IpAddress& address);

// The peer of an accepted socket; false for a family other than IPv4 and IPv6.
bool addressOfPeer(const sockaddr_storage& peer, IpAddress& address);
// The address as a log line shows it: IPv4 (also a mapped peer) dotted, IPv6 compressed.
std::string addressText(const IpAddress& address);
