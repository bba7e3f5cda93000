// A first-in first-out run of bytes in one contiguous block: written at the back, taken from
// the front by a consumer that may take any part of what waits (a socket, nghttp2's body
// buffer). What has been taken is given back as the queue drains, so a queue that never
// empties completely still holds only about what waits. Owned by one object and used by one
// thread at a time (it has no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ByteQueue {
public:
    ByteQueue() = default;
    ByteQueue(const ByteQueue&) = delete;
    ByteQueue& operator=(const ByteQueue&) = delete;

    // Bytes waiting, and where they begin (valid until the next change).
    size_t size() const { return bytes_.size() - front_; }
    bool empty() const { return size() == 0; }
    const char* data() const { return bytes_.data() + front_; }

    void append(std::string_view bytes) { bytes_.append(bytes); }
    // For writers that append to a std::string themselves (an event signer): everything
    // they add goes to the back; they must not change what is already there.
    std::string& back() { return bytes_; }

    // The first count bytes (at most size()) have been taken.
    void consume(size_t count);
    // Copies up to size bytes from the front into out and consumes them; returns how many.
    size_t take(uint8_t* out, size_t size);
    // Drops what waits and keeps the block for later bytes.
    void clear();
    // Drops what waits and gives the block back.
    void release();

private:
    std::string bytes_;
    size_t front_ = 0;  // bytes_ before front_ have been taken
};
