#include "shared/ByteQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Takes bytes in the given piece sizes (cycling) until the queue is empty.
std::string takeAll(ByteQueue& queue, const std::vector<size_t>& pieces) {
    std::string taken;
    for (size_t i = 0; !queue.empty(); ++i) {
        std::vector<uint8_t> buffer(pieces[i % pieces.size()]);
        const size_t n = queue.take(buffer.data(), buffer.size());
        taken.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    return taken;
}

TEST(ByteQueue, BytesComeOutInOrderWhateverThePieceSizes) {
    std::string written;
    for (int i = 0; i < 5000; ++i) written += static_cast<char>('a' + i % 26) + std::to_string(i);
    for (const std::vector<size_t>& pieces :
         std::vector<std::vector<size_t>>{{1}, {2, 7}, {9}, {4096}, {100000}, {65536, 3}}) {
        SCOPED_TRACE(pieces.front());
        ByteQueue queue;
        // Written in two halves, one straight and one through the writer's string, the
        // second after part of the first was taken.
        const size_t half = written.size() / 2;
        queue.append(std::string_view(written).substr(0, half));
        std::vector<uint8_t> first(pieces.front());
        const size_t count = queue.take(first.data(), first.size());
        std::string taken(reinterpret_cast<const char*>(first.data()), count);
        queue.back().append(written, half);
        taken += takeAll(queue, pieces);
        EXPECT_EQ(taken, written);
        EXPECT_EQ(queue.size(), 0u);
    }
}

// A consumer that always leaves something behind (a socket or a flow-control window that
// takes a little less than comes) must not make the block grow with everything ever sent.
TEST(ByteQueue, AQueueThatNeverEmptiesHoldsAboutWhatWaits) {
    ByteQueue queue;
    const std::string frame(1000, 'f');
    std::vector<uint8_t> sink(900);
    size_t sent = 0;
    for (int i = 0; i < 20000; ++i) {  // 20 MB through, about 2 MB left at the end
        queue.append(frame);
        sent += queue.take(sink.data(), sink.size());
        ASSERT_LE(queue.back().capacity(), 4 * queue.size() + 256 * 1024) << "after " << sent << " bytes taken";
    }
    EXPECT_EQ(queue.size(), 20000u * 100u);
}

TEST(ByteQueue, ConsumeClearAndReleaseDropWhatWaits) {
    ByteQueue queue;
    queue.append("abcdef");
    queue.consume(2);
    EXPECT_EQ(std::string(queue.data(), queue.size()), "cdef");
    queue.consume(100);  // more than waits: all of it
    EXPECT_TRUE(queue.empty());
    queue.append("xyz");
    queue.clear();
    EXPECT_TRUE(queue.empty());
    queue.append(std::string(100000, 'r'));
    queue.release();
    EXPECT_TRUE(queue.empty());
    EXPECT_LT(queue.back().capacity(), 100u);
}

}  // namespace
