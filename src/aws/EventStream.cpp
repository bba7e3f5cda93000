// Event-stream message codec. Layout of one message:
//   u32 total length | u32 headers length | u32 CRC of the first 8 bytes |
//   headers | payload | u32 CRC of everything before it
// all big-endian; a header is u8 name length, name, u8 type, value. The decoder never
// trusts a length before its CRC has been checked and never reads outside the message.
#include "aws/EventStream.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace awswire {

namespace {

// The largest value a 2-byte length prefix can state.
constexpr size_t kMaxHeaderValue = 0xffff;
// The largest name a 1-byte length prefix can state.
constexpr size_t kMaxName = 0xff;

void putBe(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Overwrites 4 bytes already in place; encodeMessage uses it to fill a prelude that was reserved
// before its values were known.
void storeBe32(char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * (3 - i))) & 0xff);
}

// Big-endian read of up to 8 bytes: 00 00 01 02 gives 258.
uint64_t getBe(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
    return value;
}

uint32_t getBe32(std::string_view bytes, size_t offset) {
    return static_cast<uint32_t>(getBe(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, 4));
}

// Always 8 hex digits after "0x": 0x1a2b gives "0x00001a2b", so carried and computed CRCs line up
// in error messages.
std::string hex32(uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    for (int i = 7; i >= 0; --i) out.push_back(digits[(value >> (4 * i)) & 0xf]);
    return out;
}

// Fixed value sizes of the scalar types; -1 for the length-prefixed ones.
int fixedValueSize(HeaderType type) {
    switch (type) {
        case HeaderType::BoolTrue:
        case HeaderType::BoolFalse: return 0;
        case HeaderType::Byte: return 1;
        case HeaderType::Short: return 2;
        case HeaderType::Integer: return 4;
        case HeaderType::Long:
        case HeaderType::Timestamp: return 8;
        case HeaderType::Uuid: return 16;
        case HeaderType::ByteArray:
        case HeaderType::String: return -1;
    }
    // Reached only by a byte outside the enumerators; parseHeader rejects such a byte before it
    // calls this.
    return -1;
}

// Widens a big-endian value that is bytes wide to int64: for 1 byte, 0xff gives 0x7f - 0x80 = -1
// and 0x7f gives 127; an 8-byte value is already full width.
int64_t signExtend(uint64_t raw, int bytes) {
    if (bytes >= 8) return static_cast<int64_t>(raw);
    const uint64_t signBit = uint64_t{1} << (8 * bytes - 1);
    return static_cast<int64_t>((raw ^ signBit) - signBit);
}

// Reads one header at block[pos]; advances pos. Every length is checked against the
// end of the header block before it is used.
bool parseHeader(std::string_view block, size_t& pos, EventHeader& header, std::string& error) {
    const auto* data = reinterpret_cast<const uint8_t*>(block.data());
    // Reading data[pos] stays in range because parseHeaders calls this only while pos is below the
    // block size.
    const size_t nameLength = data[pos];
    if (nameLength == 0) {
        error = "header with an empty name at offset " + std::to_string(pos);
        return false;
    }
    // Needs the length byte, the name and one type byte, so a 5-byte name needs 7 bytes left; the
    // subtraction cannot wrap because pos is below the size.
    if (block.size() - pos < 1 + nameLength + 1) {
        error = "header name runs past the header block";
        return false;
    }
    header.name.assign(block.substr(pos + 1, nameLength));
    pos += 1 + nameLength;
    const uint8_t rawType = data[pos++];
    // Types above Uuid (9) are unknown; the enum's values run from 0 to 9 with no gap.
    if (rawType > static_cast<uint8_t>(HeaderType::Uuid)) {
        error = "header '" + header.name + "' has unknown type " + std::to_string(rawType);
        return false;
    }
    HeaderValue& value = header.value;
    value.type = static_cast<HeaderType>(rawType);
    const int fixed = fixedValueSize(value.type);
    // Scalars have a known width and no length prefix; booleans carry no value bytes at all.
    if (fixed >= 0) {
        if (block.size() - pos < static_cast<size_t>(fixed)) {
            error = "value of header '" + header.name + "' runs past the header block";
            return false;
        }
        // Uuid is tested first because its width of 16 would otherwise be read as an integer.
        if (value.type == HeaderType::Uuid) {
            std::copy(data + pos, data + pos + 16, value.uuid.begin());
        } else if (fixed > 0) {
            value.intValue = signExtend(getBe(data + pos, fixed), fixed);
        }
        // True only for BoolTrue; for the booleans the type alone carries the value.
        value.boolValue = value.type == HeaderType::BoolTrue;
        pos += static_cast<size_t>(fixed);
        return true;
    }
    if (block.size() - pos < 2) {
        error = "length of header '" + header.name + "' runs past the header block";
        return false;
    }
    // ByteArray and String: a 2-byte big-endian length, then that many bytes, for example 00 05
    // followed by 5 bytes.
    const size_t length = getBe(data + pos, 2);
    pos += 2;
    if (block.size() - pos < length) {
        error = "value of header '" + header.name + "' runs past the header block";
        return false;
    }
    value.bytes.assign(block.substr(pos, length));
    pos += length;
    return true;
}

// Headers are appended to the caller's vector; on failure, the ones parsed before the bad one stay
// in it, and decodeMessage clears them.
bool parseHeaders(std::string_view block, std::vector<EventHeader>& headers, std::string& error) {
    size_t pos = 0;
    while (pos < block.size()) {
        EventHeader header;
        if (!parseHeader(block, pos, header, error)) return false;
        headers.push_back(std::move(header));
    }
    return true;
}

// Checks what the 12 prelude bytes can tell; "" when they are sound.
std::string preludeProblem(std::string_view prelude) {
    // The CRC is compared before either length is read, so a corrupt length is never acted on.
    const uint32_t expectedCrc = getBe32(prelude, 8);
    const uint32_t actualCrc = eventStreamCrc(prelude.substr(0, 8));
    if (expectedCrc != actualCrc) {
        return "prelude CRC mismatch (carried " + hex32(expectedCrc) + ", computed " + hex32(actualCrc) + ")";
    }
    const uint32_t total = getBe32(prelude, 0);
    const uint32_t headersLength = getBe32(prelude, 4);
    // Order matters: total is known to be at least 16 before total - 16 is computed below, so that
    // subtraction cannot wrap.
    if (total < kMessageOverhead) return "total length " + std::to_string(total) + " is below the 16-byte minimum";
    if (total > kMaxMessageSize) return "total length " + std::to_string(total) + " exceeds the maximum message size";
    // Example: total 100 leaves 84 bytes for headers and payload, so a headersLength of 85 is
    // refused.
    if (headersLength > total - kMessageOverhead) {
        return "headers length " + std::to_string(headersLength) + " does not fit in total length " +
               std::to_string(total);
    }
    return {};
}

}  // namespace

HeaderValue HeaderValue::string(std::string s) {
    HeaderValue v;
    v.type = HeaderType::String;
    v.bytes = std::move(s);
    return v;
}

HeaderValue HeaderValue::byteArray(std::string b) {
    HeaderValue v;
    v.type = HeaderType::ByteArray;
    v.bytes = std::move(b);
    return v;
}

HeaderValue HeaderValue::timestamp(int64_t epochMs) {
    HeaderValue v;
    v.type = HeaderType::Timestamp;
    v.intValue = epochMs;
    return v;
}

HeaderValue HeaderValue::boolean(bool b) {
    HeaderValue v;
    v.type = b ? HeaderType::BoolTrue : HeaderType::BoolFalse;
    v.boolValue = b;
    return v;
}

HeaderValue HeaderValue::byte(int8_t value) {
    HeaderValue v;
    v.type = HeaderType::Byte;
    v.intValue = value;
    return v;
}

HeaderValue HeaderValue::int16(int16_t value) {
    HeaderValue v;
    v.type = HeaderType::Short;
    v.intValue = value;
    return v;
}

HeaderValue HeaderValue::int32(int32_t value) {
    HeaderValue v;
    v.type = HeaderType::Integer;
    v.intValue = value;
    return v;
}

HeaderValue HeaderValue::int64(int64_t value) {
    HeaderValue v;
    v.type = HeaderType::Long;
    v.intValue = value;
    return v;
}

HeaderValue HeaderValue::uuidValue(const std::array<uint8_t, 16>& id) {
    HeaderValue v;
    v.type = HeaderType::Uuid;
    v.uuid = id;
    return v;
}

// Booleans are equal once their types match, since the type is the value; scalars compare only
// intValue, so leftover values in the other fields never matter.
bool HeaderValue::operator==(const HeaderValue& other) const {
    if (type != other.type) return false;
    switch (type) {
        case HeaderType::BoolTrue:
        case HeaderType::BoolFalse: return true;
        case HeaderType::ByteArray:
        case HeaderType::String: return bytes == other.bytes;
        case HeaderType::Uuid: return uuid == other.uuid;
        default: return intValue == other.intValue;
    }
}

// A linear search that returns the first header of that name when names repeat, and null when the
// name is absent.
const HeaderValue* EventMessage::find(std::string_view name) const {
    for (const auto& header : headers) {
        if (header.name == name) return &header.value;
    }
    return nullptr;
}

std::string EventMessage::headerString(std::string_view name) const {
    const HeaderValue* value = find(name);
    // Also "" when the header exists but has another type.
    return value != nullptr && value->type == HeaderType::String ? value->bytes : std::string();
}

uint32_t eventStreamCrc(std::string_view bytes, uint32_t crc) {
    uLong value = crc;
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {  // zlib takes uInt lengths
        // Pieces of at most 2^30 bytes, each continuing the running CRC, give the same result as
        // one call over the whole range.
        const uInt piece = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        value = ::crc32(value, data, piece);
        data += piece;
        left -= piece;
    }
    return static_cast<uint32_t>(value);
}

void encodeHeader(const EventHeader& header, std::string& out) {
    if (header.name.empty() || header.name.size() > kMaxName) {
        throw std::length_error("event-stream header name must be 1-255 bytes");
    }
    // The name length goes into one byte, which the 1-255 check above keeps in range.
    out.push_back(static_cast<char>(header.name.size()));
    out.append(header.name);
    const HeaderValue& value = header.value;
    out.push_back(static_cast<char>(value.type));
    // fixedValueSize picks the branch: 16 raw bytes for Uuid, a big-endian integer for the other
    // positive widths, a length-prefixed value for -1, and nothing after the type byte for
    // booleans.
    const int fixed = fixedValueSize(value.type);
    if (value.type == HeaderType::Uuid) {
        out.append(reinterpret_cast<const char*>(value.uuid.data()), value.uuid.size());
    } else if (fixed > 0) {
        // intValue is cut to the type's width: a Short with the value -2 goes out as ff fe.
        putBe(out, static_cast<uint64_t>(value.intValue), fixed);
    } else if (fixed < 0) {
        if (value.bytes.size() > kMaxHeaderValue) {
            throw std::length_error("event-stream header value of '" + header.name + "' exceeds 65535 bytes");
        }
        putBe(out, value.bytes.size(), 2);
        out.append(value.bytes);
    }
}

std::string encodeHeaders(const std::vector<EventHeader>& headers) {
    std::string out;
    // Headers are written in the vector's order; if encodeHeader throws with out partly written,
    // out is local, so the caller sees nothing of it.
    for (const auto& header : headers) encodeHeader(header, out);
    return out;
}

void encodeMessage(const EventMessage& message, std::string& out) {
    const size_t start = out.size();
    // The 12 prelude bytes are reserved now and filled in once the length of the header block is
    // known.
    out.resize(start + kPreludeSize);
    try {
        for (const auto& header : message.headers) encodeHeader(header, out);
    } catch (...) {
        // Removes the reserved prelude and any partial header, so out is left as the caller gave
        // it.
        out.resize(start);
        throw;
    }
    const size_t headersLength = out.size() - start - kPreludeSize;
    // Example: 40 header bytes and a 44-byte payload give 40 + 44 + 16 = 100.
    const size_t total = headersLength + message.payload.size() + kMessageOverhead;
    if (total > kMaxMessageSize) {
        out.resize(start);
        throw std::length_error("event-stream message exceeds the maximum message size");
    }
    out.append(message.payload);
    storeBe32(&out[start], static_cast<uint32_t>(total));
    storeBe32(&out[start + 4], static_cast<uint32_t>(headersLength));
    storeBe32(&out[start + 8], eventStreamCrc(std::string_view(out).substr(start, 8)));
    // Covers total - 4 bytes from start, that is the prelude, headers and payload; the CRC then
    // fills the 4 bytes appended next.
    const uint32_t messageCrc = eventStreamCrc(std::string_view(out).substr(start, total - 4));
    out.resize(out.size() + 4);
    storeBe32(&out[start + total - 4], messageCrc);
}

std::string encodeMessage(const EventMessage& message) {
    std::string out;
    encodeMessage(message, out);
    return out;
}

bool decodeMessage(std::string_view bytes, EventMessage& out, std::string& error) {
    // Cleared first, so after any failure out holds no part of a message.
    out = EventMessage{};
    if (bytes.size() < kMessageOverhead) {
        error = "message of " + std::to_string(bytes.size()) + " bytes is shorter than the 16-byte minimum";
        return false;
    }
    error = preludeProblem(bytes.substr(0, kPreludeSize));
    if (!error.empty()) return false;
    const uint32_t total = getBe32(bytes, 0);
    // A message must fill bytes exactly; extra or missing bytes are an error here, while the
    // streaming decoder splits its input itself.
    if (total != bytes.size()) {
        error = "total length " + std::to_string(total) + " does not match the " + std::to_string(bytes.size()) +
                " bytes given";
        return false;
    }
    const uint32_t expectedCrc = getBe32(bytes, total - 4);
    const uint32_t actualCrc = eventStreamCrc(bytes.substr(0, total - 4));
    if (expectedCrc != actualCrc) {
        error = "message CRC mismatch (carried " + hex32(expectedCrc) + ", computed " + hex32(actualCrc) + ")";
        return false;
    }
    const uint32_t headersLength = getBe32(bytes, 4);
    if (!parseHeaders(bytes.substr(kPreludeSize, headersLength), out.headers, error)) {
        out = EventMessage{};
        return false;
    }
    // The payload lies between the header block and the final CRC: total 100 with 40 header bytes
    // gives 44 bytes starting at offset 52.
    out.payload.assign(bytes.substr(kPreludeSize + headersLength, total - headersLength - kMessageOverhead));
    return true;
}

// Once failed, feed returns Error at once; buffered input is dropped, while messages already
// queued can still be popped.
bool EventStreamDecoder::fail(std::string message) {
    failed_ = true;
    error_ = "event stream: " + std::move(message);
    buffer_.clear();
    expected_ = 0;
    return false;
}

size_t EventStreamDecoder::checkPrelude(const uint8_t* prelude) {
    std::string problem = preludeProblem(std::string_view(reinterpret_cast<const char*>(prelude), kPreludeSize));
    if (!problem.empty()) {
        fail(std::move(problem));
        return 0;
    }
    // A valid total is at least 16, so 0 cannot be mistaken for a length.
    return getBe(prelude, 4);
}

bool EventStreamDecoder::decodeOne(std::string_view bytes) {
    EventMessage message;
    std::string problem;
    if (!decodeMessage(bytes, message, problem)) return fail(std::move(problem));
    messages_.push_back(std::move(message));
    return true;
}

EventStreamDecoder::Status EventStreamDecoder::feed(const uint8_t* bytes, size_t count) {
    if (failed_) return Status::Error;
    const auto view = [](const uint8_t* at, size_t size) {
        return std::string_view(reinterpret_cast<const char*>(at), size);
    };
    while (count > 0) {
        if (buffer_.empty()) {
            // Whole messages in the input are decoded in place, without copying.
            if (count >= kPreludeSize) {
                // The prelude is checked straight from the input, so a corrupt length fails before
                // any byte is buffered.
                const size_t total = checkPrelude(bytes);
                if (total == 0) return Status::Error;
                if (count >= total) {
                    if (!decodeOne(view(bytes, total))) return Status::Error;
                    bytes += total;
                    count -= total;
                    continue;
                }
                // Only part of this message is present: its length is remembered and the rest of
                // the input is buffered.
                expected_ = total;
            }
            // With fewer than 12 bytes, expected_ stays 0 and the next feed completes the prelude
            // first.
            buffer_.assign(view(bytes, count));
            return Status::Ok;
        }
        if (expected_ == 0) {
            // Takes only enough to complete the 12-byte prelude: with 5 bytes buffered and 20
            // given, it takes 7.
            const size_t take = std::min(kPreludeSize - buffer_.size(), count);
            buffer_.append(view(bytes, take));
            bytes += take;
            count -= take;
            if (buffer_.size() < kPreludeSize) return Status::Ok;
            expected_ = checkPrelude(reinterpret_cast<const uint8_t*>(buffer_.data()));
            if (expected_ == 0) return Status::Error;
        }
        // Never takes past this message's end, so the bytes of the next message stay in the input
        // for the next pass of the loop.
        const size_t take = std::min(expected_ - buffer_.size(), count);
        buffer_.append(view(bytes, take));
        bytes += take;
        count -= take;
        if (buffer_.size() == expected_) {
            const bool ok = decodeOne(buffer_);
            buffer_.clear();
            expected_ = 0;
            if (buffer_.capacity() > (1u << 20)) std::string().swap(buffer_);  // one huge message should not pin memory
            if (!ok) return Status::Error;
        }
    }
    return Status::Ok;
}

EventMessage EventStreamDecoder::popMessage() {
    if (!hasMessage()) return {};
    // Messages are handed out by index rather than erased from the front; the vector is cleared
    // once all have been taken, so it does not grow over a long stream.
    EventMessage message = std::move(messages_[next_++]);
    if (next_ == messages_.size()) {
        messages_.clear();
        next_ = 0;
    }
    return message;
}

}  // namespace awswire
