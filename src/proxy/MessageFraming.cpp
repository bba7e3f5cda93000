/*
 * Frames client messages and pools the buffers that carry them. Incoming bytes become a message in
 * one of two ways: readMessage pulls exactly the header and then the payload from a MessageSource,
 * and MessageAssembler accepts pieces of any size. Both validate with parseMessageHeader, which
 * rewrites the 16-bit fields to host order in place. Outgoing messages are built by buildMessage
 * in a pooled buffer and written by sendMessage against a deadline. All pool state sits behind one
 * mutex, and every buffer taken with getPooledBuffer goes back through releasePooledBuffer.
 */
#include "proxy/MessageFraming.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shared/ThreadSafety.h"

namespace {

// A read buffer holds the largest message (9 + 65535 bytes) with a byte to spare; a build
// buffer holds a full 32768-byte data chunk, its header, the NUL and a short text.
constexpr uint64_t kReadCapacity = 65545;
constexpr uint64_t kBuildCapacity = 32777;
// Added to text and data lengths in buildMessage: it covers the 9 header bytes and the NUL, with
// room to spare.
constexpr uint64_t kBuildSlack = 266;

// One process-wide LIFO of idle buffers. created counts allocations ever made; freedBytes counts
// only capacity deleted by releasePooledBuffer.
struct BufferPool {
    Mutex mutex;
    std::vector<MessageBuffer*> freeBuffers GUARDED_BY(mutex);  // the top is the most recently returned
    size_t created GUARDED_BY(mutex) = 0;
    uint64_t freedBytes GUARDED_BY(mutex) = 0;
};

BufferPool& pool() {
    // Never destroyed: detached connection threads may still hand buffers back while the
    // process exits, and buffers are reused for the life of the process anyway.
    static BufferPool* instance = new BufferPool;
    return *instance;
}

// The fields sit at odd offsets (1, 3, 5, 7), so memcpy is used instead of a cast, which would be
// an unaligned 16-bit load.
uint16_t loadBigEndian16(const unsigned char* bytes) {
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return ntohs(value);
}

// Writes the value unchanged in host order; parseMessageHeader uses it to overwrite the wire
// bytes.
void storeHost16(unsigned char* bytes, uint16_t value) {
    std::memcpy(bytes, &value, sizeof value);
}

void storeBigEndian16(unsigned char* bytes, uint16_t value) {
    storeHost16(bytes, htons(value));
}

// Appends exactly count bytes from source to buffer, which must already have room for them.
bool readExactly(MessageBuffer* buffer, size_t count, MessageSource source, void* context) {
    while (count > 0) {
        const ssize_t got = source(context, buffer->data + buffer->length, count);
        if (got <= 0 || static_cast<size_t>(got) > count) return false;
        buffer->length += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return true;
}

// context points at the socket descriptor. Only EINTR is retried; 0 and other errors go back to
// readExactly, which fails on them.
ssize_t receiveFromSocket(void* context, unsigned char* destination, size_t count) {
    const int socket = *static_cast<const int*>(context);
    for (;;) {
        const ssize_t got = recv(socket, destination, count, 0);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Clamped at 0, so a passed deadline reads as "no time left", and waitWritable treats that as a
// timeout.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the socket can take more bytes. False when the deadline passed first.
bool waitWritable(int socket, std::chrono::steady_clock::time_point deadline) {
    // The remaining time is recomputed on each pass, so retries after EINTR never extend the
    // overall deadline.
    for (;;) {
        const int waitMs = millisecondsUntil(deadline);
        if (waitMs == 0) return false;
        pollfd entry{socket, POLLOUT, 0};
        const int ready = poll(&entry, 1, waitMs);
        if (ready > 0) return true;  // POLLERR/POLLHUP too: the next send reports the error
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

// Reuses the most recently returned buffer. A new one is allocated outside the lock so other
// threads are not held up by the allocator.
MessageBuffer* getPooledBuffer() {
    MessageBuffer* buffer = nullptr;
    {
        BufferPool& shared = pool();
        MutexLock lock(shared.mutex);
        if (!shared.freeBuffers.empty()) {
            buffer = shared.freeBuffers.back();
            shared.freeBuffers.pop_back();
        } else {
            ++shared.created;
        }
    }
    if (buffer == nullptr) buffer = new MessageBuffer;
    buffer->ensureEmptyCapacity(kBuildCapacity);
    return buffer;
}

// A null buffer is ignored. The buffer is kept while fewer than kMaxIdleBuffers wait; otherwise it
// is deleted outside the lock and its capacity added to freedBytes.
void releasePooledBuffer(MessageBuffer* buffer) {
    if (buffer == nullptr) return;
    BufferPool& shared = pool();
    {
        MutexLock lock(shared.mutex);
        if (shared.freeBuffers.size() < kMaxIdleBuffers) {
            shared.freeBuffers.push_back(buffer);
            return;
        }
        shared.freedBytes += buffer->capacity;
    }
    delete buffer;
}

// Deletes from the bottom of the stack. With 10 idle and keep 4, the 6 oldest go and their
// capacities are summed after the lock is released.
uint64_t trimPooledBuffers(size_t keep) {
    std::vector<MessageBuffer*> surplus;
    {
        BufferPool& shared = pool();
        MutexLock lock(shared.mutex);
        if (shared.freeBuffers.size() <= keep) return 0;
        // The oldest go: the top of the stack is what is still warm in the caches.
        const auto end = shared.freeBuffers.begin() + static_cast<std::ptrdiff_t>(shared.freeBuffers.size() - keep);
        surplus.assign(shared.freeBuffers.begin(), end);
        shared.freeBuffers.erase(shared.freeBuffers.begin(), end);
    }
    uint64_t bytes = 0;
    for (MessageBuffer* buffer : surplus) {
        bytes += buffer->capacity;
        delete buffer;
    }
    return bytes;
}

size_t pooledBufferCount() {
    BufferPool& shared = pool();
    MutexLock lock(shared.mutex);
    return shared.created;
}

size_t idlePooledBufferCount() {
    BufferPool& shared = pool();
    MutexLock lock(shared.mutex);
    return shared.freeBuffers.size();
}

uint64_t freedPooledBytes() {
    BufferPool& shared = pool();
    MutexLock lock(shared.mutex);
    return shared.freedBytes;
}

// Byte 0 is the version, then flags, opCode, index and length go big-endian at offsets 1, 3, 5 and
// 7, matching the packed MessageHeader. For example, a length of 300 is written as 0x01 0x2C.
void buildMessageHeader(unsigned char* destination, uint16_t flags, uint16_t opCode, uint16_t index, uint16_t length) {
    destination[0] = kMessageVersion;
    storeBigEndian16(destination + 1, flags);
    storeBigEndian16(destination + 3, opCode);
    storeBigEndian16(destination + 5, index);
    storeBigEndian16(destination + 7, length);
}

// The conversion is in place, so it must run only once on the same bytes; a second pass would swap
// the fields back.
bool parseMessageHeader(unsigned char* bytes, size_t count) {
    if (bytes == nullptr || count < kMessageHeaderSize) {
        std::printf("insufficient header data\n");
        std::fflush(stdout);
        return false;
    }
    if (bytes[0] != kMessageVersion) {
        std::printf("invalid header version %u\n", static_cast<unsigned>(bytes[0]));
        std::fflush(stdout);
        return false;
    }
    for (size_t offset = 1; offset < kMessageHeaderSize; offset += 2) {
        storeHost16(bytes + offset, loadBigEndian16(bytes + offset));
    }
    return true;
}

// Room for the largest message is reserved first, so neither readExactly call can outgrow the
// buffer. The header is in host order after parsing, which lets its length drive the payload read.
// The returned pointer aims into buffer->data.
MessageHeader* readMessage(MessageBuffer* buffer, MessageSource source, void* context) {
    if (buffer == nullptr || source == nullptr) return nullptr;
    buffer->ensureEmptyCapacity(kReadCapacity);
    if (!readExactly(buffer, kMessageHeaderSize, source, context)) return nullptr;
    if (!parseMessageHeader(buffer->data, kMessageHeaderSize)) return nullptr;
    auto* header = reinterpret_cast<MessageHeader*>(buffer->data);
    if (!readExactly(buffer, header->length, source, context)) return nullptr;
    return header;
}

MessageAssembler::~MessageAssembler() { releasePooledBuffer(buffer_); }

// Header bytes collect in header_ until all 9 are in; only then is a pooled buffer taken for the
// payload. For example, feeding 5 bytes gives NeedMore with 5 consumed. Then feeding 20 bytes
// announcing a 10-byte payload takes 4 header and 10 payload bytes: 14 consumed, Complete. The
// other 6 belong to the next message.
MessageAssembler::Result MessageAssembler::feed(const unsigned char* data, size_t count, size_t* consumed) {
    *consumed = 0;
    // A bad header is final; every later call fails at once.
    if (failed_) return Result::BadHeader;
    if (complete_) return Result::Complete;
    if (buffer_ == nullptr) {
        const size_t take = std::min(count, kMessageHeaderSize - headerHave_);
        std::memcpy(header_ + headerHave_, data, take);
        headerHave_ += take;
        *consumed += take;
        if (headerHave_ < kMessageHeaderSize) return Result::NeedMore;
        if (!parseMessageHeader(header_, kMessageHeaderSize)) {
            failed_ = true;
            return Result::BadHeader;
        }
        MessageHeader header;
        std::memcpy(&header, header_, sizeof header);
        MessageBuffer* buffer = getPooledBuffer();
        // If reserving fails, the buffer is returned to the pool before the exception propagates,
        // so it is not lost.
        try {
            buffer->ensureEmptyCapacity(kMessageHeaderSize + header.length);
        } catch (...) {
            releasePooledBuffer(buffer);
            throw;
        }
        buffer->append(header_, kMessageHeaderSize);
        buffer_ = buffer;
        payloadLeft_ = header.length;
    }
    // A zero-length payload takes nothing here and completes with the header alone.
    const size_t take = std::min(count - *consumed, payloadLeft_);
    buffer_->append(data + *consumed, take);
    *consumed += take;
    payloadLeft_ -= take;
    if (payloadLeft_ > 0) return Result::NeedMore;
    complete_ = true;
    return Result::Complete;
}

// Resets the header state for the next message. The caller now holds the buffer and must release
// it to the pool.
MessageBuffer* MessageAssembler::takeMessage() {
    if (!complete_) return nullptr;
    MessageBuffer* message = buffer_;
    buffer_ = nullptr;
    headerHave_ = 0;
    complete_ = false;
    return message;
}

MessageHeader* readSocketMessage(int socket, MessageBuffer* buffer) {
    return readMessage(buffer, receiveFromSocket, &socket);
}

// The payload is the text, its NUL, then the data. For example, text "ok" with 100 data bytes
// gives a 103-byte payload and a 112-byte message. A null data pointer with a nonzero count is
// refused before any buffer is taken.
MessageBuffer* buildMessage(uint16_t type, uint16_t index, const char* text, const unsigned char* data, size_t count) {
    if (text == nullptr) text = "";
    if (data == nullptr && count > 0) return nullptr;
    const size_t textLength = std::strlen(text);
    const size_t payloadLength = count + textLength + 1;
    // A wrapped 16-bit length would make the client misread every message after this one.
    if (payloadLength > kMaxPayload) return nullptr;

    MessageBuffer* buffer = getPooledBuffer();
    buffer->ensureEmptyCapacity(count + textLength + kBuildSlack);
    unsigned char header[kMessageHeaderSize];
    buildMessageHeader(header, 0, type, index, static_cast<uint16_t>(payloadLength));
    buffer->append(header, kMessageHeaderSize);
    buffer->append(reinterpret_cast<const unsigned char*>(text), textLength + 1);
    buffer->append(data, count);
    return buffer;
}

// *textLength is the offset of the first NUL, so the data starts one byte after it. For example,
// "hi\0xyz" of length 6 gives 2.
bool splitTextPrefixed(const unsigned char* payload, size_t length, size_t* textLength) {
    if (payload == nullptr || length == 0) return false;
    const void* nul = std::memchr(payload, 0, length);
    if (nul == nullptr) return false;
    if (textLength != nullptr) *textLength = static_cast<size_t>(static_cast<const unsigned char*>(nul) - payload);
    return true;
}

// MSG_DONTWAIT keeps even a blocking socket from stalling past the deadline. A timeout of zero or
// less sets the deadline to now, so the first full socket fails the send. An empty buffer succeeds
// at once, and a failure can leave part of the message already written.
bool sendMessage(int socket, const MessageBuffer* buffer, int timeoutMs) {
    if (buffer == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    uint64_t sent = 0;
    while (sent < buffer->length) {
        const ssize_t result = send(socket, buffer->data + sent, buffer->length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
            sent += static_cast<uint64_t>(result);
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWritable(socket, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}
