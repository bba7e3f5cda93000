// Drives the client message reader with arbitrary bytes delivered in arbitrary piece sizes
// (the first input byte picks the piece size), then rebuilds every message read and checks
// the copy parses back to the same header and payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proxy/MessageFraming.h"

namespace {

// Serves the fuzz input to readMessage as a read callback, so the reader meets short reads of
// every size up to 16 as well as whole reads.
struct FuzzSource {
    const uint8_t* bytes;
    size_t size;
    size_t offset;
    size_t piece;  // 0: as much as asked for

    // Hands out the smallest of what is left, what was asked for and the piece size, then advances
    // offset. For example, with 10 bytes, offset 8, count 5 and piece 3, it copies 2 bytes. Once
    // offset reaches size, every call returns 0.
    static ssize_t read(void* context, unsigned char* destination, size_t count) {
        auto* self = static_cast<FuzzSource*>(context);
        size_t take = self->size - self->offset;
        if (take > count) take = count;
        if (self->piece != 0 && take > self->piece) take = self->piece;
        std::memcpy(destination, self->bytes + self->offset, take);
        self->offset += take;
        return static_cast<ssize_t>(take);
    }
};

void require(bool condition) {
    if (!condition) std::abort();
}

// Rebuilds the message with an empty text prefix, which takes one byte before the payload. The
// copy must then parse to the same opCode and index, a length of count + 1 and a text of length 0.
void checkRebuilt(const MessageHeader& header, const unsigned char* payload) {
    // A header longer than kMaxDataChunk is rebuilt and compared from its first kMaxDataChunk
    // payload bytes only.
    const size_t count = header.length < kMaxDataChunk ? header.length : kMaxDataChunk;
    MessageBuffer* copy = buildMessage(header.opCode, header.index, "", payload, count);
    require(copy != nullptr && copy->length == kMessageHeaderSize + 1 + count);
    require(parseMessageHeader(copy->data, copy->length));
    const auto* rebuilt = reinterpret_cast<const MessageHeader*>(copy->data);
    require(rebuilt->opCode == header.opCode && rebuilt->index == header.index && rebuilt->length == count + 1);
    // Starting at 1 means the check proves that splitTextPrefixed wrote 0, not merely that it left
    // the value alone.
    size_t textLength = 1;
    require(splitTextPrefixed(copy->data + kMessageHeaderSize, rebuilt->length, &textLength) && textLength == 0);
    require(std::memcmp(copy->data + kMessageHeaderSize + 1, payload, count) == 0);
    releasePooledBuffer(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks a piece size from 0 to 16, where 0 means no limit. The remaining bytes
    // are the stream.
    FuzzSource source{data + 1, size - 1, 0, static_cast<size_t>(data[0] % 17)};
    MessageBuffer* buffer = getPooledBuffer();
    // One pooled buffer is reused for every message, so the header and payload pointers are only
    // good until the next readMessage call.
    while (MessageHeader* header = readMessage(buffer, FuzzSource::read, &source)) {
        require(header->version == kMessageVersion);
        require(buffer->length == kMessageHeaderSize + header->length && buffer->length <= buffer->capacity);
        const unsigned char* payload = buffer->data + kMessageHeaderSize;
        size_t textLength = 0;
        // When the payload splits as text-prefixed, the text must end inside the payload, on a
        // zero byte.
        if (splitTextPrefixed(payload, header->length, &textLength)) {
            require(textLength < header->length && payload[textLength] == 0);
        }
        checkRebuilt(*header, payload);
    }
    // Offset never passes the end, however the reader asked for bytes.
    require(source.offset <= source.size);
    releasePooledBuffer(buffer);
    return 0;
}
