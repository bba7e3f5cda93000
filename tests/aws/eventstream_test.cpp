/*
 * Tests the event-stream codec: byte-exact encoding and decoding of three fixed messages,
 * header-type round trips, encoder size limits, and the incremental decoder under arbitrary
 * splits, partial input and corrupted input. Each message is laid out as a 12-byte prelude (total
 * length, headers length, prelude CRC), then the header block, the payload and a 4-byte message
 * CRC. The error checks match only a fragment of each decoder error text, so changing that wording
 * can break them. Once the decoder has failed it stays failed, and several cases rely on that.
 */
#include "aws/EventStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace awswire {
namespace {

// Big-endian encoding of v into four chars, most significant byte first; for example be32(0x1D)
// gives 00 00 00 1D.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The three messages of AWS's event-stream deserializer suite, built from their fields.
std::string vectorMessage(uint32_t total, uint32_t headersLength, uint32_t preludeCrc, const std::string& headers,
                          const std::string& payload, uint32_t messageCrc) {
    // Lengths add up as 12 prelude bytes plus headers plus payload plus 4 CRC bytes: the empty
    // message is 12+4=16, the payload message is 12+13+4=29 (0x1D), and the header message is
    // 12+32+13+4=61 (0x3D).
    return be32(total) + be32(headersLength) + be32(preludeCrc) + headers + payload + be32(messageCrc);
}

const std::string kPayload = "{'foo':'bar'}";
// The block is 32 bytes long, which matches the 0x20 headers length used for the header vector:
// 1+12 for the name, 1 type byte, 2 length bytes and 16 value bytes.
const std::string kContentTypeHeader = std::string("\x0c") + "content-type" + "\x07" + std::string("\x00\x10", 2) +
                                       "application/json";

std::string emptyVector() { return vectorMessage(0x10, 0, 0x05C248EB, "", "", 0x7D98C8FF); }
std::string payloadVector() { return vectorMessage(0x1D, 0, 0xFD528C5A, "", kPayload, 0xC3653936); }
std::string headerVector() { return vectorMessage(0x3D, 0x20, 0x07FD8396, kContentTypeHeader, kPayload, 0x8D9C08B1); }

// Feeds bytes in pieces of the given size and collects what comes out.
struct FeedResult {
    std::vector<EventMessage> messages;
    bool failed = false;
    std::string error;
};

FeedResult feedInPieces(const std::string& bytes, size_t piece) {
    EventStreamDecoder decoder;
    FeedResult result;
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
        // Stops at the first Error without popping. Messages completed by earlier feeds have
        // already been collected.
        if (decoder.feed(std::string_view(bytes).substr(pos, piece)) == EventStreamDecoder::Status::Error) break;
        while (decoder.hasMessage()) result.messages.push_back(decoder.popMessage());
    }
    // The failure flag and error text are read from the decoder, not from the loop, so a failure
    // is recorded even when it happened on the last piece.
    result.failed = decoder.failed();
    result.error = decoder.error();
    return result;
}

// Corruption helpers.
std::string flipByte(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}
std::string truncated(const std::string& bytes, size_t keep) { return bytes.substr(0, keep); }
// The last byte belongs to the trailing message CRC, so only that check can fail.
std::string breakMessageCrc(const std::string& bytes) { return flipByte(bytes, bytes.size() - 1); }

// Rewrites the prelude (and both CRCs) so a structurally bad message passes the CRC checks.
std::string withFields(const std::string& body, uint32_t total, uint32_t headersLength) {
    std::string out = be32(total) + be32(headersLength);
    // Works like a real encoder: the prelude CRC covers the first 8 bytes, and the message CRC
    // covers everything before it. The bad length fields therefore get past both CRC checks and
    // reach the structural checks.
    out += be32(eventStreamCrc(out));
    out += body;
    out += be32(eventStreamCrc(out));
    return out;
}

TEST(EventStreamTest, DecodesAwsVectors) {
    EventMessage message;
    std::string error;
    ASSERT_TRUE(decodeMessage(emptyVector(), message, error)) << error;
    EXPECT_TRUE(message.headers.empty());
    EXPECT_TRUE(message.payload.empty());

    ASSERT_TRUE(decodeMessage(payloadVector(), message, error)) << error;
    EXPECT_EQ(message.payload, kPayload);

    ASSERT_TRUE(decodeMessage(headerVector(), message, error)) << error;
    ASSERT_EQ(message.headers.size(), 1u);
    EXPECT_EQ(message.headers[0].name, "content-type");
    EXPECT_EQ(message.headerString("content-type"), "application/json");
    EXPECT_EQ(message.payload, kPayload);
}

TEST(EventStreamTest, EncodesAwsVectorsByteExact) {
    // Encoding must reproduce the fixed bytes exactly, CRCs included, and not just decode back to
    // the same message.
    EXPECT_EQ(encodeMessage(EventMessage{}), emptyVector());
    EXPECT_EQ(encodeMessage(EventMessage{{}, kPayload}), payloadVector());
    EXPECT_EQ(encodeMessage(EventMessage{{{"content-type", HeaderValue::string("application/json")}}, kPayload}),
              headerVector());
}

TEST(EventStreamTest, EveryHeaderTypeRoundTrips) {
    // The UUID bytes run from 0xf0 to 0xff, so each position can be told apart after decoding.
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xf0 + i);
    EventMessage message;
    message.headers = {
        {"t", HeaderValue::boolean(true)},
        {"f", HeaderValue::boolean(false)},
        {"byte", HeaderValue::byte(-2)},
        {"short", HeaderValue::int16(-300)},
        {"int", HeaderValue::int32(-70000)},
        {"long", HeaderValue::int64(-5000000000LL)},
        {"bytes", HeaderValue::byteArray(std::string("\x00\xff\x01", 3))},
        {"string", HeaderValue::string("h\xc3\xa9llo")},
        {"ts", HeaderValue::timestamp(1548726977291LL)},
        {"uuid", HeaderValue::uuidValue(id)},
        {std::string(255, 'n'), HeaderValue::string(std::string(65535, 'v'))},
    };
    message.payload = std::string("\x00\x01payload", 9);
    const std::string bytes = encodeMessage(message);

    EventMessage decoded;
    std::string error;
    ASSERT_TRUE(decodeMessage(bytes, decoded, error)) << error;
    ASSERT_EQ(decoded.headers.size(), message.headers.size());
    for (size_t i = 0; i < message.headers.size(); ++i) {
        EXPECT_EQ(decoded.headers[i].name, message.headers[i].name);
        EXPECT_TRUE(decoded.headers[i].value == message.headers[i].value) << message.headers[i].name;
    }
    EXPECT_TRUE(decoded.find("t")->boolValue);
    EXPECT_FALSE(decoded.find("f")->boolValue);
    EXPECT_EQ(decoded.find("long")->intValue, -5000000000LL);
    EXPECT_EQ(decoded.payload, message.payload);
    EXPECT_EQ(decoded.find("missing"), nullptr);
    // headerString returns an empty string when the header exists but is not a string, not only
    // when it is missing.
    EXPECT_EQ(decoded.headerString("int"), "");  // not a string header
}

TEST(EventStreamTest, EncoderRefusesWhatTheFormatCannotCarry) {
    const std::vector<EventMessage> bad = {
        {{{"", HeaderValue::string("x")}}, ""},
        {{{std::string(256, 'n'), HeaderValue::string("x")}}, ""},
        {{{"n", HeaderValue::string(std::string(65536, 'v'))}}, ""},
        {{}, std::string(kMaxMessageSize, 'p')},
    };
    for (const auto& message : bad) {
        std::string out = "keep";
        EXPECT_THROW(encodeMessage(message, out), std::length_error);
        // out starts non-empty, so this checks that a throwing encode leaves the caller's buffer
        // untouched.
        EXPECT_EQ(out, "keep");  // nothing half-written
    }
}

TEST(EventStreamTest, DecoderAcceptsAnySplit) {
    const std::string stream = emptyVector() + headerVector() + payloadVector() + headerVector();
    // The stream is 16+61+29+61 = 167 bytes. A piece of 1 splits every field, 7 and 9 cross the
    // prelude boundaries at odd offsets, and 1000 delivers everything in one feed.
    for (size_t piece : {1u, 2u, 7u, 9u, 16u, 1000u}) {
        FeedResult result = feedInPieces(stream, piece);
        ASSERT_FALSE(result.failed) << "piece " << piece << ": " << result.error;
        ASSERT_EQ(result.messages.size(), 4u) << "piece " << piece;
        EXPECT_TRUE(result.messages[0].payload.empty());
        EXPECT_EQ(result.messages[1].headerString("content-type"), "application/json");
        EXPECT_EQ(result.messages[2].payload, kPayload);
        EXPECT_EQ(result.messages[3].payload, kPayload);
    }
}

TEST(EventStreamTest, DecoderHoldsAPartialMessageUntilComplete) {
    const std::string message = headerVector();
    EventStreamDecoder decoder;
    ASSERT_EQ(decoder.feed(truncated(message, message.size() - 1)), EventStreamDecoder::Status::Ok);
    EXPECT_FALSE(decoder.hasMessage());
    // All 60 of the 61 bytes stay buffered, and no message is produced until the final CRC byte
    // arrives.
    EXPECT_EQ(decoder.bufferedBytes(), message.size() - 1);
    ASSERT_EQ(decoder.feed(message.substr(message.size() - 1)), EventStreamDecoder::Status::Ok);
    ASSERT_TRUE(decoder.hasMessage());
    EXPECT_EQ(decoder.popMessage().payload, kPayload);
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
    EXPECT_FALSE(decoder.hasMessage());
}

struct CorruptCase {
    const char* what;
    std::string bytes;
    const char* errorPart;
};

TEST(EventStreamTest, DecoderRejectsCorruptionAndThenRefusesInput) {
    const std::string good = headerVector();
    const std::string header = kContentTypeHeader;
    const std::vector<CorruptCase> cases = {
        {"flipped length byte", flipByte(good, 3), "prelude CRC"},
        {"flipped headers length", flipByte(good, 7), "prelude CRC"},
        {"broken prelude CRC", flipByte(good, 10), "prelude CRC"},
        {"flipped header byte", flipByte(good, 20), "message CRC"},
        {"flipped payload byte", flipByte(good, good.size() - 6), "message CRC"},
        {"broken message CRC", breakMessageCrc(good), "message CRC"},
        {"total below minimum", withFields("", 15, 0).substr(0, 12) + std::string(4, '\0'), "minimum"},
        {"total above maximum", withFields("", kMaxMessageSize + 1, 0).substr(0, 12), "maximum"},
        {"headers longer than message", withFields("abcd", 20, 5), "does not fit"},
        {"empty header name", withFields(std::string("\x00", 1), 17, 1), "empty name"},
        {"header name past block", withFields("\x05" "ab", 19, 3), "name runs past"},
        {"string length past block", withFields(std::string("\x01" "a" "\x07\x00\x09" "abc", 8), 24, 8),
         "runs past"},
        {"string length cut", withFields(std::string("\x01" "a" "\x07\x00", 4), 20, 4), "length of header"},
        {"long value cut", withFields(std::string("\x01" "a" "\x05\x00\x00", 5), 21, 5), "runs past"},
        {"unknown type", withFields(std::string("\x01" "a" "\x0a", 3), 19, 3), "unknown type 10"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {1u, 7u, 4096u}) {
            // A valid message is appended after each corrupt one. The result must still contain no
            // messages, which shows the decoder refuses input after an error instead of
            // resynchronising.
            FeedResult result = feedInPieces(c.bytes + good, piece);
            EXPECT_TRUE(result.failed) << c.what << " piece " << piece;
            EXPECT_TRUE(result.messages.empty()) << c.what;
            EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << c.what << ": " << result.error;
        }
        EventMessage message;
        std::string error;
        EXPECT_FALSE(decodeMessage(c.bytes, message, error)) << c.what;
    }

    EventStreamDecoder decoder;
    EXPECT_EQ(decoder.feed(breakMessageCrc(good)), EventStreamDecoder::Status::Error);
    // The second, valid message is rejected as well, and the failed decoder keeps no buffered
    // bytes.
    EXPECT_EQ(decoder.feed(good), EventStreamDecoder::Status::Error);
    EXPECT_FALSE(decoder.hasMessage());
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(EventStreamTest, MessagesBeforeCorruptionAreKept) {
    const std::string stream = payloadVector() + breakMessageCrc(headerVector());
    // With 9-byte pieces, the first message completes in the fourth feed (bytes 27 to 35). The bad
    // CRC of the second message is only seen in a later feed, so the first message has already
    // been popped.
    FeedResult result = feedInPieces(stream, 9);
    EXPECT_TRUE(result.failed);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].payload, kPayload);
}

TEST(EventStreamTest, DecodeMessageRejectsWrongSizes) {
    EventMessage message;
    std::string error;
    // 15 bytes is less than the 16-byte minimum. 40 bytes is long enough, but the prelude claims
    // 61, and one extra trailing byte is rejected just like a missing one.
    EXPECT_FALSE(decodeMessage(truncated(headerVector(), 15), message, error));
    EXPECT_NE(error.find("shorter"), std::string::npos);
    EXPECT_FALSE(decodeMessage(truncated(headerVector(), 40), message, error));
    EXPECT_NE(error.find("does not match"), std::string::npos);
    EXPECT_FALSE(decodeMessage(headerVector() + "x", message, error));
}

}  // namespace
}  // namespace awswire
