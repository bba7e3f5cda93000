#include "proxy/OutputQueue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/Metrics.h"

namespace {

void releaseAll(std::deque<MessageBuffer*>& blocks) {
    for (MessageBuffer* block : blocks) releasePooledBuffer(block);
    blocks.clear();
}

}  // namespace

// The last reference may go on another thread (a teardown's), after the loop let go for good.
OutputQueue::~OutputQueue() NO_THREAD_SAFETY_ANALYSIS {
    metrics::registry().sendQueueBytes.sub(static_cast<int64_t>(queued_));
    releaseAll(blocks_);
}

OutputQueue::Append OutputQueue::append(const std::vector<Part>& parts, int64_t nowMs) {
    size_t total = 0;
    for (const Part& part : parts) total += part.second;
    std::deque<MessageBuffer*> spare;
    if (closed_) return Append::Closed;
    if (queued_ + total > limit_) return Append::Full;
    // Every block the message needs is taken first, so a failed allocation appends nothing
    // and the stream never holds half a message.
    size_t room = blocks_.empty() ? 0 : blocks_.back()->capacity - blocks_.back()->length;
    try {
        while (room < total) {
            spare.push_back(getPooledBuffer());
            room += spare.back()->capacity;
        }
    } catch (...) {
        releaseAll(spare);
        throw;
    }
    if (queued_ == 0) progressMs_ = nowMs;
    for (const Part& part : parts) {
        size_t done = 0;
        while (done < part.second) {
            if (blocks_.empty() || blocks_.back()->length == blocks_.back()->capacity) {
                blocks_.push_back(spare.front());
                spare.pop_front();
            }
            MessageBuffer* tail = blocks_.back();
            const size_t take = std::min<size_t>(part.second - done, tail->capacity - tail->length);
            std::memcpy(tail->data + tail->length, part.first + done, take);
            tail->length += take;
            done += take;
        }
    }
    queued_ += total;
    metrics::registry().sendQueueBytes.add(static_cast<int64_t>(total));
    releaseAll(spare);
    return Append::Queued;
}

OutputQueue::Send OutputQueue::sendTo(int socket, int64_t nowMs, size_t maxBytes) {
    return sendWith(
        [socket](const iovec* pieces, int count) {
            msghdr message{};
            message.msg_iov = const_cast<iovec*>(pieces);
            message.msg_iovlen = static_cast<size_t>(count);
            // A peer that has gone is reported through the result, never through SIGPIPE.
            return sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        },
        nowMs, maxBytes);
}

OutputQueue::Send OutputQueue::sendWith(const Writer& write, int64_t nowMs, size_t maxBytes) {
    size_t sentTotal = 0;
    for (;;) {
        constexpr int kMaxPieces = 16;
        iovec pieces[kMaxPieces];
        int count = 0;
        if (queued_ == 0) return Send::Empty;
        if (sentTotal >= maxBytes) return Send::Pending;
        size_t offset = frontOffset_;
        for (MessageBuffer* block : blocks_) {
            if (count == kMaxPieces) break;
            pieces[count].iov_base = block->data + offset;
            pieces[count].iov_len = block->length - offset;
            offset = 0;
            ++count;
        }
        const ssize_t sent = write(pieces, count);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Send::Pending;
        if (sent <= 0) return Send::Failed;
        progressMs_ = nowMs;
        queued_ -= static_cast<size_t>(sent);
        metrics::registry().sendQueueBytes.sub(sent);
        size_t left = static_cast<size_t>(sent);
        while (left > 0) {
            MessageBuffer* front = blocks_.front();
            const size_t inFront = front->length - frontOffset_;
            if (left < inFront) {
                frontOffset_ += left;
                break;
            }
            left -= inFront;
            frontOffset_ = 0;
            blocks_.pop_front();
            releasePooledBuffer(front);
        }
        sentTotal += static_cast<size_t>(sent);
    }
}

bool OutputQueue::stalled(int64_t nowMs, int64_t limitMs) {
    return queued_ > 0 && nowMs - progressMs_ > limitMs;
}

void OutputQueue::close() {
    closed_ = true;
    releaseAll(blocks_);
    metrics::registry().sendQueueBytes.sub(static_cast<int64_t>(queued_));
    queued_ = 0;
    frontOffset_ = 0;
}

size_t OutputQueue::queuedBytes() { return queued_; }
