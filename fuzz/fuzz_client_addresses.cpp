// Client ranges and addresses (settings.networking.allowedClients, listenAddress, the
// metrics listen address), fed arbitrary text: an address read back from its own text is
// the same address, and a range always admits its own network address.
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
        if (!clientAllowed({range}, range.network)) std::abort();
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (parseListenAddress(text, storage, length) && length == 0) std::abort();
    return 0;
}
