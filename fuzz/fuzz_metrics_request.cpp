// The monitoring endpoint's request reader, fed arbitrary request bytes: every request gets
// an answer with a real status, whatever it holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/MetricsServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    for (const char* notReady : {"", "draining: no new clients"}) {
        const HttpAnswer answer = answerRequest(request, notReady, [] { return std::string("vqx_up 1\n"); });
        if (answer.status < 100 || answer.status > 599) std::abort();
    }
    return 0;
}
