#include "shared/ByteQueue.h"

#include <algorithm>
#include <cstring>

namespace {

// Taken bytes are moved out of the block once they are this many and no fewer than those
// still waiting: each waiting byte is moved at most about once per byte taken before it,
// and small queues are never moved at all.
constexpr size_t kCompactFrom = 64 * 1024;

}  // namespace

void ByteQueue::consume(size_t count) {
    front_ += std::min(count, size());
    if (front_ == bytes_.size()) {
        clear();
    } else if (front_ >= kCompactFrom && front_ >= size()) {
        bytes_.erase(0, front_);
        front_ = 0;
    }
}

size_t ByteQueue::take(uint8_t* out, size_t size) {
    const size_t count = std::min(size, this->size());
    if (count > 0) std::memcpy(out, data(), count);
    consume(count);
    return count;
}

void ByteQueue::clear() {
    bytes_.clear();
    front_ = 0;
}

void ByteQueue::release() {
    clear();
    bytes_.shrink_to_fit();
}
