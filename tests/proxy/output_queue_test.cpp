// The output queue over a socket pair with a small buffer: whole messages or none, bytes out
// in order through partial sends, the bound, the progress clock and closing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "proxy/OutputQueue.h"

namespace {

std::vector<unsigned char> pattern(size_t count, unsigned seed) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed) & 0xff);
    return bytes;
}

struct Pair {
    Pair() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        const int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    std::vector<unsigned char> readAvailable() {
        std::vector<unsigned char> got;
        unsigned char chunk[65536];
        ssize_t n;
        while ((n = recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0) got.insert(got.end(), chunk, chunk + n);
        return got;
    }
    int fds[2];
};

TEST(OutputQueue, SendsWholeMessagesInOrderThroughPartialSends) {
    Pair pair;
    OutputQueue queue(1 << 20);
    std::vector<unsigned char> expected;
    for (unsigned i = 0; i < 20; ++i) {
        const auto head = pattern(9, i);
        const auto body = pattern(i * 5000 + 1, i + 100);  // up to ~95 KB: spans several blocks
        ASSERT_EQ(OutputQueue::Append::Queued, queue.append({{head.data(), head.size()}, {body.data(), body.size()}}, 0));
        expected.insert(expected.end(), head.begin(), head.end());
        expected.insert(expected.end(), body.begin(), body.end());
    }
    EXPECT_EQ(expected.size(), queue.queuedBytes());
    std::vector<unsigned char> received;
    for (int turn = 0; turn < 100000 && received.size() < expected.size(); ++turn) {
        const auto result = queue.sendTo(pair.fds[0], turn, 8192);
        ASSERT_NE(OutputQueue::Send::Failed, result);
        const auto got = pair.readAvailable();
        received.insert(received.end(), got.begin(), got.end());
    }
    EXPECT_EQ(expected, received);
    EXPECT_EQ(OutputQueue::Send::Empty, queue.sendTo(pair.fds[0], 0, 8192));
}

TEST(OutputQueue, RefusesAMessageBeyondTheBoundWholeAndClosesForGood) {
    OutputQueue queue(100000);
    const auto big = pattern(60000, 1);
    EXPECT_EQ(OutputQueue::Append::Queued, queue.append({{big.data(), big.size()}}, 0));
    EXPECT_EQ(OutputQueue::Append::Full, queue.append({{big.data(), big.size()}}, 0));
    EXPECT_EQ(60000u, queue.queuedBytes()) << "nothing of the refused message was kept";
    queue.close();
    EXPECT_EQ(0u, queue.queuedBytes());
    EXPECT_EQ(OutputQueue::Append::Closed, queue.append({{big.data(), 10}}, 0));
}

// The clock runs only while bytes wait and is reset by every byte the peer takes, so a slow
// reader is never stalled and one that takes nothing is.
TEST(OutputQueue, StalledOnlyWhenBytesWaitAndNoneWasTakenWithinTheLimit) {
    Pair pair;
    OutputQueue queue(1 << 20);
    EXPECT_FALSE(queue.stalled(1000000, 10));
    const auto body = pattern(200000, 3);
    ASSERT_EQ(OutputQueue::Append::Queued, queue.append({{body.data(), body.size()}}, 1000));
    EXPECT_FALSE(queue.stalled(1010, 10));
    EXPECT_TRUE(queue.stalled(1011, 10));
    EXPECT_EQ(OutputQueue::Send::Pending, queue.sendTo(pair.fds[0], 2000, 1 << 20));
    EXPECT_FALSE(queue.stalled(2010, 10)) << "bytes were taken at 2000";
    EXPECT_EQ(OutputQueue::Send::Pending, queue.sendTo(pair.fds[0], 2020, 1 << 20)) << "the peer reads nothing";
    EXPECT_TRUE(queue.stalled(2011, 10));
    close(pair.fds[1]);
    pair.fds[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // keep the destructor's close harmless
    pair.readAvailable();
    EXPECT_EQ(OutputQueue::Send::Failed, queue.sendTo(pair.fds[0], 3000, 1 << 20)) << "the peer has gone";
}

}  // namespace
