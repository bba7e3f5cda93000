// Drives the event-stream decoder with arbitrary bytes cut into pseudo-random piece sizes
// (the first four input bytes seed the cutting), then checks that every decoded message
// re-encodes to exactly the bytes it came from and that a failed decoder stays failed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/EventStream.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// xorshift32: reproducible piece sizes from the input itself.
uint32_t nextRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t state = (uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3]) | 1;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);

    awswire::EventStreamDecoder decoder;
    std::string reencoded;
    size_t pos = 0;
    bool failed = false;
    while (pos < stream.size() && !failed) {
        const size_t piece = 1 + nextRandom(state) % 97;
        const std::string_view chunk = stream.substr(pos, piece);
        pos += chunk.size();
        failed = decoder.feed(chunk) == awswire::EventStreamDecoder::Status::Error;
        while (decoder.hasMessage()) awswire::encodeMessage(decoder.popMessage(), reencoded);
        require(decoder.bufferedBytes() <= awswire::kMaxMessageSize);
    }
    require(failed == decoder.failed());
    // Everything decoded is a faithful prefix of the input.
    require(stream.substr(0, reencoded.size()) == reencoded);
    if (failed) {
        require(!decoder.error().empty());
        require(decoder.feed(stream) == awswire::EventStreamDecoder::Status::Error);
        require(!decoder.hasMessage());
    } else {
        // Whatever was not decoded is still buffered: no byte lost.
        require(reencoded.size() + decoder.bufferedBytes() == stream.size());
    }
    return 0;
}
