// Helpers shared by the framing tests: wire bytes of a client message, a memory source that
// hands out input in chosen piece sizes, and socket pairs closed on scope exit.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/MessageFraming.h"

namespace framingtest {

inline std::vector<unsigned char> wireMessage(uint16_t opCode, const std::vector<unsigned char>& payload,
                                              uint8_t version = kMessageVersion, uint16_t flags = 0,
                                              uint16_t index = 0) {
    std::vector<unsigned char> bytes(kMessageHeaderSize);
    buildMessageHeader(bytes.data(), flags, opCode, index, static_cast<uint16_t>(payload.size()));
    bytes[0] = version;
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline std::vector<unsigned char> patternBytes(size_t count, unsigned seed = 7) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed) & 0xff);
    return bytes;
}

// Cycles through piece sizes, like a network that delivers the input in odd segments.
inline std::vector<size_t> pieceSizes(size_t total, const std::vector<size_t>& cycle) {
    std::vector<size_t> sizes;
    for (size_t done = 0, i = 0; done < total; ++i) {
        const size_t piece = std::min(cycle[i % cycle.size()], total - done);
        sizes.push_back(piece);
        done += piece;
    }
    return sizes;
}

// Memory source for readMessage: each call returns at most the next piece size; after the
// input it reports the end of the stream (or an error when failAtEnd is set).
struct MemorySource {
    std::vector<unsigned char> input;
    std::vector<size_t> cycle{SIZE_MAX};
    size_t offset = 0;
    size_t calls = 0;
    bool failAtEnd = false;

    static ssize_t read(void* context, unsigned char* destination, size_t count) {
        auto* self = static_cast<MemorySource*>(context);
        if (self->offset == self->input.size()) return self->failAtEnd ? -1 : 0;
        size_t piece = std::min({count, self->cycle[self->calls++ % self->cycle.size()],
                                 self->input.size() - self->offset});
        std::copy_n(self->input.begin() + static_cast<std::ptrdiff_t>(self->offset), piece, destination);
        self->offset += piece;
        return static_cast<ssize_t>(piece);
    }
};

class SocketPair {
public:
    explicit SocketPair(int type = SOCK_STREAM) {
        if (socketpair(AF_UNIX, type, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~SocketPair() {
        closeReader();
        closeWriter();
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int reader() const { return fds_[0]; }
    int writer() const { return fds_[1]; }
    void closeReader() { closeOne(fds_[0]); }
    void closeWriter() { closeOne(fds_[1]); }
    // Moves both ends to descriptor numbers of at least `at` (past select()'s limit).
    bool moveAbove(int at) {
        for (int& fd : fds_) {
            const int moved = fcntl(fd, F_DUPFD, at);
            if (moved < 0) return false;
            closeOne(fd);
            fd = moved;
        }
        return true;
    }

    // Writes every piece as its own send (one record each on a SOCK_SEQPACKET pair).
    bool writePieces(const std::vector<unsigned char>& bytes, const std::vector<size_t>& sizes) const {
        size_t offset = 0;
        for (size_t size : sizes) {
            if (send(fds_[1], bytes.data() + offset, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
            offset += size;
        }
        return true;
    }
    bool writeAll(const std::vector<unsigned char>& bytes) const {
        size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t sent = send(fds_[1], bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            offset += static_cast<size_t>(sent);
        }
        return true;
    }

private:
    static void closeOne(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// The header's fields by value: the wire struct is packed, so a reference to one of its
// 16-bit members (as EXPECT_EQ takes) would be misaligned.
struct HeaderFields {
    uint8_t version;
    uint16_t flags;
    uint16_t opCode;
    uint16_t index;
    uint16_t length;
};
inline HeaderFields fieldsOf(const MessageHeader* header) {
    return {header->version, header->flags, header->opCode, header->index, header->length};
}

inline std::vector<unsigned char> payloadOf(const MessageBuffer* buffer) {
    return std::vector<unsigned char>(buffer->data + kMessageHeaderSize, buffer->data + buffer->length);
}

}  // namespace framingtest
