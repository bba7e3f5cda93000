// A growable byte buffer that owns its memory. Every client message, in either direction,
// lives in one of these, taken from and returned to the process-wide pool (MessageFraming.h).
// A buffer has exactly one holder at a time; it is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <cstring>

template <typename T>
class SmartBuffer {
public:
    SmartBuffer() = default;
    virtual ~SmartBuffer() { delete[] data; }
    SmartBuffer(const SmartBuffer&) = delete;
    SmartBuffer& operator=(const SmartBuffer&) = delete;

    // Empties the buffer; reallocates (n + 1 elements, old contents dropped) when capacity is below n.
    void ensureEmptyCapacity(uint64_t n) {
        length = 0;
        if (capacity < n) {
            // Allocate before freeing: a failed allocation leaves the buffer as it was.
            T* block = new T[n + 1];
            delete[] data;
            data = block;
            capacity = n + 1;
        }
    }

    void append(const T* bytes, uint64_t count) {
        if (capacity == 0) {
            data = new T[count + 1];
            capacity = count + 1;
        } else if (length + count > capacity) {
            const uint64_t grown = static_cast<uint64_t>(static_cast<double>(length + count) * 2.5) + 1;
            T* block = new T[grown];
            if (length > 0) std::memcpy(block, data, length * sizeof(T));
            delete[] data;
            data = block;
            capacity = grown;
        }
        if (count > 0) std::memcpy(data + length, bytes, count * sizeof(T));
        length += count;
    }

    T* data = nullptr;
    uint64_t capacity = 0;
    uint64_t length = 0;
};
