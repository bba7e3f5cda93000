// The pool under many threads, and the socket reader and sender with a live peer thread:
// a feeder that writes in odd pieces, a peer that stalls mid-message, a slow reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "FramingTestSupport.h"
#include "proxy/MessageFraming.h"

using namespace framingtest;

namespace {

// Every buffer must have one holder at a time: each thread stamps a buffer with its own
// pattern, lets the others run, and checks nobody else wrote into it.
TEST(BufferPoolThreads, ConcurrentHoldersNeverShareABuffer) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &shared] {
            const auto stamp = patternBytes(64, static_cast<unsigned>(t));
            for (int round = 0; round < kRounds; ++round) {
                MessageBuffer* buffer = getPooledBuffer();
                if (buffer->length != 0) shared.fetch_add(1);
                buffer->append(stamp.data(), stamp.size());
                std::this_thread::yield();
                if (buffer->length != stamp.size() || std::memcmp(buffer->data, stamp.data(), stamp.size()) != 0) {
                    shared.fetch_add(1);
                }
                releasePooledBuffer(buffer);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, shared.load());
    // The pool grows only to the largest number of buffers held at once.
    EXPECT_LE(pooledBufferCount(), static_cast<size_t>(kThreads));
}

TEST(SocketReaderThreads, ReadsMessagesAFeederWritesInOddPieces) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<std::vector<unsigned char>> payloads = {{}, patternBytes(1), patternBytes(320), patternBytes(kMaxPayload)};
    std::vector<unsigned char> stream;
    for (const auto& payload : payloads) {
        const auto message = wireMessage(OP_PUSH_PIPELINE_PCM, payload);
        stream.insert(stream.end(), message.begin(), message.end());
    }
    std::atomic<bool> written{false};
    std::thread feeder([&] { written = pair.writePieces(stream, pieceSizes(stream.size(), {1, 2, 7, 9})); });

    MessageBuffer* buffer = getPooledBuffer();
    for (const auto& payload : payloads) {
        MessageHeader* header = readSocketMessage(pair.reader(), buffer);
        ASSERT_NE(nullptr, header);
        EXPECT_EQ(payload.size(), fieldsOf(header).length);
        EXPECT_EQ(payload, payloadOf(buffer));
    }
    feeder.join();
    EXPECT_TRUE(written);
    releasePooledBuffer(buffer);
}

// A peer that announces 100 bytes and sends 50 keeps the reader waiting; the read ends,
// as a failure, when the peer closes.
TEST(SocketReaderThreads, WaitsForAnUnfinishedPayloadUntilThePeerCloses) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    const auto message = wireMessage(OP_CREATE_PIPEPLINE, patternBytes(100));
    ASSERT_TRUE(pair.writeAll(std::vector<unsigned char>(message.begin(), message.begin() + kMessageHeaderSize + 50)));

    std::atomic<bool> finished{false};
    MessageHeader* result = reinterpret_cast<MessageHeader*>(1);
    MessageBuffer* buffer = getPooledBuffer();
    std::thread reader([&] {
        result = readSocketMessage(pair.reader(), buffer);
        finished = true;
    });
    // The reader can only finish once the writer is gone.
    EXPECT_FALSE(finished.load());
    pair.closeWriter();
    reader.join();
    EXPECT_EQ(nullptr, result);
    releasePooledBuffer(buffer);
}

TEST(SendMessageThreads, CompletesALargeMessageForASlowButLiveReader) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    MessageBuffer big;
    const auto bytes = patternBytes(4 << 20);
    big.append(bytes.data(), bytes.size());

    std::vector<unsigned char> received;
    std::thread drain([&] {
        unsigned char chunk[4096];
        for (;;) {
            const ssize_t got = recv(pair.reader(), chunk, sizeof chunk, 0);
            if (got <= 0) break;
            received.insert(received.end(), chunk, chunk + got);
        }
    });
    EXPECT_TRUE(sendMessage(pair.writer(), &big, 30000));
    pair.closeWriter();
    drain.join();
    EXPECT_EQ(bytes, received);
}

}  // namespace
