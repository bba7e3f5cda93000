// Client ranges and addresses (settings.networking.allowedClients, listenAddress, the
// metrics listen address), fed arbitrary text: an address read back from its own text is
// the same address, and a range always admits its own network address.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/ClientAddresses.h"
#include "proxy/MetricsServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    IpAddress address;
    if (parseIpAddress(text, address)) {
        IpAddress again;
        if (!parseIpAddress(addressText(address), again) || again.bytes != address.bytes) std::abort();
    }
    ClientRange range;
    if (parseClientRange(text, range)) {
        if (range.prefix > 128) std::abort();
        // An IPv6 range wider than ::ffff:0:0/96 means IPv6 peers only: when its network
        // address is an IPv4-mapped one (::ffff:0:0/48), that address stands for an IPv4
        // peer, which such a range does not take.
        const bool mappedNetwork = std::all_of(range.network.bytes.begin(), range.network.bytes.begin() + 10,
                                               [](uint8_t byte) { return byte == 0; }) &&
                                   range.network.bytes[10] == 0xff && range.network.bytes[11] == 0xff;
        const bool ipv6PeersOnly = !range.network.v4 && mappedNetwork && range.prefix < 96;
        if (!ipv6PeersOnly && !clientAllowed({range}, range.network)) std::abort();
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (parseListenAddress(text, storage, length) && length == 0) std::abort();
    return 0;
}
