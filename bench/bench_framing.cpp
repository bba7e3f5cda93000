// Per-message costs of the client wire format: building a 320-byte audio message in a pooled
// buffer, parsing a received one (header and text-prefix split), reading one from memory,
// and a push of 320 bytes of PCM through a socket pair into readSocketMessage.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "proxy/MessageFraming.h"

namespace {

constexpr size_t kPcmBytes = 320;  // 20 ms of 8 kHz 16-bit mono

std::vector<unsigned char> pcm() {
    std::vector<unsigned char> bytes(kPcmBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    return bytes;
}

// A client's push-PCM message: header, empty text, PCM.
std::vector<unsigned char> pushMessage() {
    const auto data = pcm();
    std::vector<unsigned char> bytes(kMessageHeaderSize);
    buildMessageHeader(bytes.data(), 0, OP_PUSH_PIPELINE_PCM, 0, static_cast<uint16_t>(data.size() + 1));
    bytes.push_back(0);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

void BM_BuildPooledMessage(benchmark::State& state) {
    const auto data = pcm();
    for (auto _ : state) {
        MessageBuffer* buffer = buildMessage(MSG_TYPE_AUDIO, 1, "", data.data(), data.size());
        benchmark::DoNotOptimize(buffer->data);
        releasePooledBuffer(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kPcmBytes + kMessageHeaderSize + 1)));
}
BENCHMARK(BM_BuildPooledMessage);

void BM_ParseFramedMessage(benchmark::State& state) {
    const auto wire = pushMessage();
    std::vector<unsigned char> message = wire;
    for (auto _ : state) {
        // The parse converts in place, so each round starts from the wire bytes again.
        std::memcpy(message.data(), wire.data(), kMessageHeaderSize);
        const bool ok = parseMessageHeader(message.data(), message.size());
        const auto* header = reinterpret_cast<const MessageHeader*>(message.data());
        size_t textLength = 0;
        const bool split = splitTextPrefixed(message.data() + kMessageHeaderSize, header->length, &textLength);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(split);
        benchmark::DoNotOptimize(textLength);
    }
}
BENCHMARK(BM_ParseFramedMessage);

struct Replay {
    const std::vector<unsigned char>* bytes;
    size_t offset;
    static ssize_t read(void* context, unsigned char* destination, size_t count) {
        auto* self = static_cast<Replay*>(context);
        const size_t piece = std::min(count, self->bytes->size() - self->offset);
        std::memcpy(destination, self->bytes->data() + self->offset, piece);
        self->offset += piece;
        return static_cast<ssize_t>(piece);
    }
};

void BM_ReadMessageFromMemory(benchmark::State& state) {
    const auto wire = pushMessage();
    MessageBuffer* buffer = getPooledBuffer();
    for (auto _ : state) {
        Replay replay{&wire, 0};
        benchmark::DoNotOptimize(readMessage(buffer, Replay::read, &replay));
    }
    releasePooledBuffer(buffer);
}
BENCHMARK(BM_ReadMessageFromMemory);

void BM_SocketPushRoundTrip(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const auto wire = pushMessage();
    MessageBuffer* buffer = getPooledBuffer();
    for (auto _ : state) {
        if (write(fds[1], wire.data(), wire.size()) != static_cast<ssize_t>(wire.size()) ||
            readSocketMessage(fds[0], buffer) == nullptr) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    releasePooledBuffer(buffer);
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_SocketPushRoundTrip);

}  // namespace

BENCHMARK_MAIN();
