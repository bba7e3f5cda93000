// The application/vnd.amazon.eventstream message codec: prelude (total length, headers
// length, prelude CRC), typed headers, payload, message CRC (zlib's crc32). Encoding and
// decoding do no I/O; the decoder keeps an explicit state so input may be cut at any byte.
// A decoder instance belongs to one thread; the free functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace awswire {

enum class HeaderType : uint8_t {
    BoolTrue = 0,
    BoolFalse = 1,
    Byte = 2,
    Short = 3,
    Integer = 4,
    Long = 5,
    ByteArray = 6,
    String = 7,
    Timestamp = 8,
    Uuid = 9,
};

struct HeaderValue {
    HeaderType type = HeaderType::String;
    bool boolValue = false;
    int64_t intValue = 0;         // Byte, Short, Integer, Long, Timestamp (ms)
    std::string bytes;            // ByteArray, String
    std::array<uint8_t, 16> uuid{};

    static HeaderValue string(std::string s);
    static HeaderValue byteArray(std::string b);
    static HeaderValue timestamp(int64_t epochMs);
    static HeaderValue boolean(bool b);
    static HeaderValue byte(int8_t v);
    static HeaderValue int16(int16_t v);
    static HeaderValue int32(int32_t v);
    static HeaderValue int64(int64_t v);
    static HeaderValue uuidValue(const std::array<uint8_t, 16>& id);

    bool operator==(const HeaderValue& other) const;
};

struct EventHeader {
    std::string name;
    HeaderValue value;
};

struct EventMessage {
    std::vector<EventHeader> headers;
    std::string payload;

    const HeaderValue* find(std::string_view name) const;
    // The string value of a String header, or "" when absent.
    std::string headerString(std::string_view name) const;
};

constexpr size_t kPreludeSize = 12;
constexpr size_t kMessageOverhead = 16;
constexpr size_t kMaxMessageSize = 25165824 + 131072 + kMessageOverhead;  // service limits: payload + headers

// Encoding throws std::length_error for what the format cannot carry: an empty or
// over-255-byte header name, a string or byte-array value over 65535 bytes, or a message
// over kMaxMessageSize. Callers build their headers themselves, so this is a program error.
std::string encodeHeaders(const std::vector<EventHeader>& headers);
// Appends one encoded header to out.
void encodeHeader(const EventHeader& header, std::string& out);
// Appends the whole encoded message to out.
void encodeMessage(const EventMessage& message, std::string& out);
std::string encodeMessage(const EventMessage& message);

// Incremental decoder. feed() consumes every byte given and queues complete messages;
// after an error it refuses all further input. Lengths and the prelude CRC are checked as
// soon as the 12 prelude bytes are in, so a corrupt length never makes it wait or buffer.
// At most one incomplete message is buffered.
class EventStreamDecoder {
public:
    EventStreamDecoder() = default;
    EventStreamDecoder(const EventStreamDecoder&) = delete;
    EventStreamDecoder& operator=(const EventStreamDecoder&) = delete;
    EventStreamDecoder(EventStreamDecoder&&) = default;
    EventStreamDecoder& operator=(EventStreamDecoder&&) = default;

    enum class Status { Ok, Error };
    Status feed(const uint8_t* bytes, size_t count);
    Status feed(std::string_view bytes) { return feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
    bool hasMessage() const { return next_ < messages_.size(); }
    EventMessage popMessage();
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    size_t bufferedBytes() const { return buffer_.size(); }

private:
    bool fail(std::string message);
    // Checks a 12-byte prelude; returns the message's total length, 0 after failing.
    size_t checkPrelude(const uint8_t* prelude);
    bool decodeOne(std::string_view bytes);
    std::string buffer_;  // the start of one incomplete message
    size_t expected_ = 0;  // total length of the buffered message, 0 while its prelude is incomplete
    std::vector<EventMessage> messages_;
    size_t next_ = 0;
    bool failed_ = false;
    std::string error_;
};

// Decodes one complete message (bytes must hold exactly one); false with error set on
// any corruption.
bool decodeMessage(std::string_view bytes, EventMessage& out, std::string& error);

// zlib's CRC-32 over bytes, continuing from crc (0 to start).
uint32_t eventStreamCrc(std::string_view bytes, uint32_t crc = 0);

}  // namespace awswire
