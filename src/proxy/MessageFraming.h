// The client wire format: a 9-byte header (version 3, then big-endian flags, opCode, index
// and length) and a payload of at most 65535 bytes, plain or text-prefixed (text, NUL, data).
// Also the process-wide LIFO pool of SmartBuffers that holds every message in flight.
// The codec functions do no I/O; readSocketMessage and sendMessage do the socket work.
// The pool is safe for concurrent use; a buffer has one holder at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "proxy/SmartBuffer.h"

#pragma pack(push, 1)
struct MessageHeader {
    uint8_t version;
    uint16_t flags;
    uint16_t opCode;
    uint16_t index;
    uint16_t length;
};
#pragma pack(pop)
static_assert(sizeof(MessageHeader) == 9, "the wire header has no gaps");

constexpr uint8_t kMessageVersion = 3;
constexpr size_t kMessageHeaderSize = 9;
constexpr size_t kMaxPayload = 65535;
constexpr size_t kMaxDataChunk = 32768;  // data bytes per daemon-to-client message

// Operation codes, client to daemon. "PIPEPLINE" is spelt so on purpose: the names, and the
// log lines made from them, are what clients' code and operators' alerts already use.
constexpr uint16_t OP_CREATE_PIPEPLINE = 1;
constexpr uint16_t OP_DESTROY_PIPEPLINE = 2;
constexpr uint16_t OP_PUSH_PIPELINE_PCM = 3;
constexpr uint16_t OP_NOOP = 5;
constexpr uint16_t OP_PCM_MARKER_1 = 6;
constexpr uint16_t OP_PCM_MARKER_2 = 7;
constexpr uint16_t OP_PUSH_PIPELINE_TEXT = 10;

// Message types, daemon to client.
constexpr uint16_t MSG_TYPE_AUDIO = 4;
constexpr uint16_t MSG_TYPE_JSON = 9;

using MessageBuffer = SmartBuffer<unsigned char>;

// Pool: an empty buffer with room for at least 32777 bytes; give it back when done.
// Throws std::bad_alloc when no memory is left for a new buffer.
MessageBuffer* getPooledBuffer();
// Keeps the buffer for reuse, or frees it when kMaxIdleBuffers already wait, so memory taken
// in a burst goes back once the burst is over.
void releasePooledBuffer(MessageBuffer* buffer);
constexpr size_t kMaxIdleBuffers = 64;
// Frees the idle buffers beyond keep (up to 4 MB of them wait after a burst of large
// messages); for the end of a storm, before the allocator's free memory is handed back.
// Returns the bytes freed; they do not count in freedPooledBytes.
uint64_t trimPooledBuffers(size_t keep);
// Number of buffers ever created by the pool (for tests and benchmarks).
size_t pooledBufferCount();
// Buffers waiting in the pool now.
size_t idlePooledBufferCount();
// Bytes of buffer memory the pool has freed since the process started (grows only).
uint64_t freedPooledBytes();

void buildMessageHeader(unsigned char* destination, uint16_t flags, uint16_t opCode, uint16_t index, uint16_t length);
// Validates bytes[0..count) and converts the 16-bit fields to host order in place. Prints
// "insufficient header data" or "invalid header version N" on standard output and fails.
bool parseMessageHeader(unsigned char* bytes, size_t count);

// Where readMessage gets its bytes: fills up to count bytes of destination and returns how
// many arrived, 0 at the end of the stream, or below 0 on an error. Lets the reader run over
// a socket, a memory block in tests, or fuzzer input.
using MessageSource = ssize_t (*)(void* context, unsigned char* destination, size_t count);

// Reads exactly one message from source into buffer: the 9 header bytes, then exactly the
// announced payload, never more. The header is in host order on success. Returns the
// header's address, or nullptr on a bad header, an end of stream or an error.
MessageHeader* readMessage(MessageBuffer* buffer, MessageSource source, void* context);

// Assembles client messages from bytes that arrive in pieces of any size (a non-blocking
// socket hands over whatever has come). It does no I/O: the caller feeds what it read and
// takes each complete message out. A bad header fails for good, with the same line on
// standard output as parseMessageHeader. One holder, one thread at a time.
class MessageAssembler {
public:
    enum class Result { NeedMore, Complete, BadHeader };

    MessageAssembler() = default;
    ~MessageAssembler();  // returns a half-built message's buffer to the pool
    MessageAssembler(const MessageAssembler&) = delete;
    MessageAssembler& operator=(const MessageAssembler&) = delete;

    // Consumes bytes from data[0..count) up to the end of the current message and says how
    // many in *consumed. Complete: takeMessage() hands the message out (header in host
    // order) and must be called before the next feed. Throws std::bad_alloc when no buffer
    // can be had for the payload; the bytes of that header are then already consumed.
    Result feed(const unsigned char* data, size_t count, size_t* consumed);
    MessageBuffer* takeMessage();
    // True between the first byte of a message and its last.
    bool midMessage() const { return headerHave_ > 0 && !complete_; }

private:
    unsigned char header_[kMessageHeaderSize] = {};
    size_t headerHave_ = 0;
    MessageBuffer* buffer_ = nullptr;  // from the pool once the header is in
    size_t payloadLeft_ = 0;
    bool complete_ = false;
    bool failed_ = false;
};

// readMessage over a blocking socket (recv without flags; an interrupted recv is retried).
MessageHeader* readSocketMessage(int socket, MessageBuffer* buffer);

// Builds one daemon-to-client message (text-prefixed payload) in a pooled buffer.
// count must not exceed kMaxDataChunk; a null text counts as "". Returns nullptr (and takes
// no buffer) when text and data together do not fit the 16-bit length field.
MessageBuffer* buildMessage(uint16_t type, uint16_t index, const char* text, const unsigned char* data, size_t count);

// Text-prefixed payload split: finds the NUL that ends the text. False when there is none.
bool splitTextPrefixed(const unsigned char* payload, size_t length, size_t* textLength);

// Sends the whole buffer, never raising SIGPIPE. True only when every byte was sent
// within timeoutMs (a peer that stopped reading makes it fail instead of blocking).
bool sendMessage(int socket, const MessageBuffer* buffer, int timeoutMs);
