#include "proxy/ClientAddresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned kMappedPrefixBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses

void mapV4(const in_addr& v4, IpAddress& address) {
    address.bytes.fill(0);
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    address.v4 = true;
}

bool isMapped(const std::array<uint8_t, 16>& bytes) {
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

bool prefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
    const unsigned rest = bits % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool parseIpAddress(const std::string& text, IpAddress& address) {
    in_addr v4{};
    // inet_pton takes only the four-part dotted form, so "10.1" or "010.0.0.1" is refused
    // rather than read the way inet_aton would.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        mapV4(v4, address);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(address.bytes.data(), &v6, 16);
        address.v4 = false;
        return true;
    }
    return false;
}

bool parseClientRange(const std::string& text, ClientRange& range) {
    const size_t slash = text.find('/');
    IpAddress network;
    if (!parseIpAddress(text.substr(0, slash), network)) return false;
    const unsigned widest = network.v4 ? 32 : 128;
    unsigned prefix = widest;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        prefix = static_cast<unsigned>(std::stoul(digits));
        if (prefix > widest) return false;
    }
    range.network = network;
    range.prefix = network.v4 ? kMappedPrefixBits + prefix : prefix;
    return true;
}

bool clientAllowed(const std::vector<ClientRange>& list, const IpAddress& address) {
    if (list.empty()) return true;
    const bool mappedPeer = isMapped(address.bytes);
    for (const ClientRange& range : list) {
        // An IPv4 peer reaches a dual-stack socket as ::ffff:a.b.c.d. An IPv6 range takes it
        // only when the range lies inside ::ffff:0:0/96: "::/0" or "::/64" mean IPv6 peers.
        if (mappedPeer && !range.network.v4 && (range.prefix < kMappedPrefixBits || !isMapped(range.network.bytes)))
            continue;
        if (prefixMatches(range.network.bytes, address.bytes, range.prefix)) return true;
    }
    return false;
}

bool addressOfPeer(const sockaddr_storage& peer, IpAddress& address) {
    if (peer.ss_family == AF_INET) {
        mapV4(reinterpret_cast<const sockaddr_in&>(peer).sin_addr, address);
        return true;
    }
    if (peer.ss_family == AF_INET6) {
        std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
        address.v4 = isMapped(address.bytes);
        return true;
    }
    return false;
}

std::string addressText(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (isMapped(address.bytes)) {
        inet_ntop(AF_INET, address.bytes.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    }
    return text;
}

bool RefusalLog::refused(const std::string& address, int64_t nowMs) {
    auto found = entries_.find(address);
    if (found == entries_.end() && entries_.size() >= maxAddresses_) found = entries_.find(kOtherAddresses);
    if (found != entries_.end() && nowMs - found->second.since < intervalMs_) {
        ++found->second.more;
        return false;
    }
    if (found != entries_.end()) {
        // Its interval is over and nothing more came in it: a new one begins.
        found->second = Entry{nowMs, 0};
    } else {
        const std::string& key = entries_.size() >= maxAddresses_ ? std::string(kOtherAddresses) : address;
        entries_[key] = Entry{nowMs, 0};
    }
    if (entries_.size() == 1 || nowMs + intervalMs_ < nextDue_) nextDue_ = nowMs + intervalMs_;
    return true;
}

std::vector<std::pair<std::string, size_t>> RefusalLog::due(int64_t nowMs) {
    std::vector<std::pair<std::string, size_t>> told;
    if (entries_.empty() || nowMs < nextDue_) return told;
    int64_t next = INT64_MAX;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (nowMs - it->second.since >= intervalMs_) {
            if (it->second.more > 0) told.emplace_back(it->first, it->second.more);
            it = entries_.erase(it);
        } else {
            next = std::min(next, it->second.since + intervalMs_);
            ++it;
        }
    }
    nextDue_ = next;
    return told;
}
