// The client wire format: header codec, the message reader over memory and over sockets,
// message building, the text-prefix split, the pool's reuse order and the sender's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "FramingTestSupport.h"
#include "proxy/MessageFraming.h"

using namespace framingtest;

namespace {

// Holds one pooled buffer for a test's lifetime and returns it to the pool on destruction. Copying
// is deleted so the same buffer can never be released twice.
struct PooledBuffer {
    MessageBuffer* buffer = getPooledBuffer();
    PooledBuffer() = default;
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer() { releasePooledBuffer(buffer); }
};

// The bytes are taken by value so the vector outlives the parse. Rejections are printed rather
// than returned, so stdout is captured and handed back while the boolean result goes through ok.
std::string parseOutput(std::vector<unsigned char> bytes, bool* ok) {
    testing::internal::CaptureStdout();
    *ok = parseMessageHeader(bytes.data(), bytes.size());
    return testing::internal::GetCapturedStdout();
}

TEST(MessageHeader, BuildsBigEndianFieldsAndParsesThemBack) {
    unsigned char bytes[kMessageHeaderSize];
    // The argument order is flags, opCode, index, length, as the field checks below confirm. Each
    // 16-bit field is written high byte first after the single version byte 3, giving 9 bytes in
    // all.
    buildMessageHeader(bytes, 0x0102, 0x0304, 0x0506, 0xfffe);
    const unsigned char expected[] = {3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff, 0xfe};
    ASSERT_EQ(0, std::memcmp(bytes, expected, sizeof expected));

    // A valid header must print nothing; only rejections write to stdout.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(parseMessageHeader(bytes, sizeof bytes));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // The header is viewed in place over the raw bytes; fieldsOf turns the big-endian fields back
    // into host values.
    const auto* header = reinterpret_cast<const MessageHeader*>(bytes);
    EXPECT_EQ(3, fieldsOf(header).version);
    EXPECT_EQ(0x0102, fieldsOf(header).flags);
    EXPECT_EQ(0x0304, fieldsOf(header).opCode);
    EXPECT_EQ(0x0506, fieldsOf(header).index);
    EXPECT_EQ(0xfffe, fieldsOf(header).length);
}

TEST(MessageHeader, RejectionsArePrintedOnStandardOutput) {
    struct Case {
        std::vector<unsigned char> bytes;
        const char* printed;
    };
    // Version bytes 2, 0 and 255 are all refused, so only 3 passes. Eight bytes are one short of
    // the 9-byte header, and empty input fails the same length check.
    const Case cases[] = {
        {wireMessage(1, {}, 2), "invalid header version 2\n"},
        {wireMessage(1, {}, 0), "invalid header version 0\n"},
        {wireMessage(1, {}, 255), "invalid header version 255\n"},
        {std::vector<unsigned char>(8, 3), "insufficient header data\n"},
        {{}, "insufficient header data\n"},
    };
    for (const Case& c : cases) {
        // ok starts true so that a false result can only come from the parse itself.
        bool ok = true;
        EXPECT_EQ(c.printed, parseOutput(c.bytes, &ok));
        EXPECT_FALSE(ok) << c.printed;
    }
}

// One message read from memory delivered in every piece pattern; the reader must take
// exactly the announced bytes, so the following message stays intact in the source.
TEST(MessageReader, ReassemblesAnyPieceSizesAndStopsAtTheMessageEnd) {
    // 65535 is the largest payload a 16-bit length field can announce, and 0 checks that an empty
    // payload still completes.
    const std::vector<size_t> lengths = {0, 1, 100, 65535};
    // Each cycle is a repeating list of piece sizes the source hands out per read. SIZE_MAX
    // delivers the whole input in one read.
    const std::vector<std::vector<size_t>> cycles = {{1}, {2}, {7}, {9}, {1, 2, 7, 9}, {SIZE_MAX}};
    PooledBuffer held;
    for (size_t length : lengths) {
        for (const auto& cycle : cycles) {
            // A fresh source per combination, because reading advances its offset.
            MemorySource source;
            source.cycle = cycle;
            const auto first = patternBytes(length, 1);
            source.input = wireMessage(OP_PUSH_PIPELINE_PCM, first, kMessageVersion, 3, 9);
            // A second message follows in the same input. It can only be read intact below if the
            // first read stopped exactly at its own end.
            const auto next = wireMessage(OP_NOOP, {0xab});
            source.input.insert(source.input.end(), next.begin(), next.end());

            MessageHeader* header = readMessage(held.buffer, MemorySource::read, &source);
            ASSERT_NE(nullptr, header) << "length " << length;
            // The returned header is the start of the buffer's data, not a separate copy.
            EXPECT_EQ(reinterpret_cast<MessageHeader*>(held.buffer->data), header);
            EXPECT_EQ(OP_PUSH_PIPELINE_PCM, fieldsOf(header).opCode);
            EXPECT_EQ(3, fieldsOf(header).flags);
            EXPECT_EQ(9, fieldsOf(header).index);
            EXPECT_EQ(length, fieldsOf(header).length);
            // The buffer length counts the 9 header bytes plus the payload, e.g. 9 + 100 = 109.
            EXPECT_EQ(kMessageHeaderSize + length, held.buffer->length);
            EXPECT_EQ(first, payloadOf(held.buffer));

            header = readMessage(held.buffer, MemorySource::read, &source);
            ASSERT_NE(nullptr, header);
            EXPECT_EQ(OP_NOOP, fieldsOf(header).opCode);
            EXPECT_EQ(std::vector<unsigned char>{0xab}, payloadOf(held.buffer));
        }
    }
}

TEST(MessageReader, FailsWhenTheInputEndsOrErrsAnywhereInsideAMessage) {
    const auto message = wireMessage(OP_CREATE_PIPEPLINE, patternBytes(20));
    PooledBuffer held;
    for (bool failAtEnd : {false, true}) {
        // Every cut from 0 to one byte short of the whole message, so the input ends inside the
        // header or inside the payload.
        for (size_t cut = 0; cut < message.size(); ++cut) {
            MemorySource source;
            source.input.assign(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(cut));
            source.cycle = {3};
            // Both ways the source can stop are covered: a plain end of input and a read that
            // reports an error at the end.
            source.failAtEnd = failAtEnd;
            EXPECT_EQ(nullptr, readMessage(held.buffer, MemorySource::read, &source)) << "cut at " << cut;
        }
    }
}

TEST(MessageReader, StopsAfterABadVersionWithoutReadingThePayload) {
    MemorySource source;
    source.input = wireMessage(OP_NOOP, patternBytes(4), 2);
    PooledBuffer held;
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, readMessage(held.buffer, MemorySource::read, &source));
    EXPECT_EQ("invalid header version 2\n", testing::internal::GetCapturedStdout());
    // Offset 9 shows the reader consumed only the header. After a bad version it never asks for
    // the 4 payload bytes.
    EXPECT_EQ(kMessageHeaderSize, source.offset);
}

TEST(MessageReader, GrowsABuildSizedBufferToHoldTheLargestMessage) {
    MessageBuffer buffer;
    // By the growth rule shown further down, this leaves a capacity of 32778, enough for a full
    // data-chunk message but not for the largest one.
    buffer.ensureEmptyCapacity(32777);
    MemorySource source;
    source.input = wireMessage(OP_NOOP, {});
    ASSERT_NE(nullptr, readMessage(&buffer, MemorySource::read, &source));
    // Even a zero-length message makes the reader reserve room for the largest possible one: 9 +
    // 65535 + 1 = 65546.
    EXPECT_EQ(65546u, buffer.capacity);
}

// Feeds input to an assembler in pieces of the cycle's sizes and collects what it makes.
struct Assembled {
    std::vector<std::vector<unsigned char>> messages;  // header (host order) and payload
    // Set when feed reports a bad header; assembly stops there.
    bool badHeader = false;
    // Whether the assembler still holds part of a message once all input has been fed.
    bool midMessageAtEnd = false;
};
// Walks the input in the cycle's piece sizes and feeds each piece until all of it is consumed.
// Feed may take only part of a piece when a message completes inside it. Each completed message is
// copied out and its pooled buffer released.
Assembled assemble(const std::vector<unsigned char>& input, const std::vector<size_t>& cycle) {
    Assembled out;
    MessageAssembler assembler;
    size_t offset = 0;
    for (size_t piece : pieceSizes(input.size(), cycle)) {
        const unsigned char* data = input.data() + offset;
        offset += piece;
        // One piece may carry the tail of one message and the start of the next, so feeding
        // repeats until consumed brings it to zero.
        while (piece > 0) {
            size_t consumed = 0;
            const auto result = assembler.feed(data, piece, &consumed);
            data += consumed;
            piece -= consumed;
            // Returns at once, since the assembler is not fed again after a bad header.
            if (result == MessageAssembler::Result::BadHeader) {
                out.badHeader = true;
                return out;
            }
            if (result == MessageAssembler::Result::Complete) {
                // takeMessage hands over a pooled buffer, which this loop releases after copying
                // it.
                MessageBuffer* message = assembler.takeMessage();
                out.messages.emplace_back(message->data, message->data + message->length);
                releasePooledBuffer(message);
            }
        }
    }
    out.midMessageAtEnd = assembler.midMessage();
    return out;
}

// Messages arriving in any cut are assembled one by one, whole, and in order.
TEST(MessageAssembler, AssemblesMessagesFromPiecesOfAnySize) {
    std::vector<unsigned char> stream;
    std::vector<std::vector<unsigned char>> payloads = {{}, patternBytes(1, 2), patternBytes(100, 3), patternBytes(65535, 4)};
    for (const auto& payload : payloads) {
        const auto message = wireMessage(OP_PUSH_PIPELINE_PCM, payload, kMessageVersion, 3, 9);
        stream.insert(stream.end(), message.begin(), message.end());
    }
    // Besides the small cycles, 65536 makes pieces that span messages, and SIZE_MAX feeds the
    // whole stream at once.
    for (const auto& cycle : std::vector<std::vector<size_t>>{{1}, {2}, {7}, {9}, {1, 2, 7, 9}, {65536}, {SIZE_MAX}}) {
        const Assembled out = assemble(stream, cycle);
        ASSERT_FALSE(out.badHeader);
        EXPECT_FALSE(out.midMessageAtEnd);
        ASSERT_EQ(payloads.size(), out.messages.size()) << "first piece size " << cycle.front();
        for (size_t i = 0; i < payloads.size(); ++i) {
            const auto& message = out.messages[i];
            ASSERT_EQ(kMessageHeaderSize + payloads[i].size(), message.size());
            const HeaderFields fields = fieldsOf(reinterpret_cast<const MessageHeader*>(message.data()));
            EXPECT_EQ(OP_PUSH_PIPELINE_PCM, fields.opCode);
            EXPECT_EQ(3, fields.flags);
            EXPECT_EQ(9, fields.index);
            EXPECT_EQ(payloads[i].size(), fields.length);
            EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), message.begin() + kMessageHeaderSize));
        }
    }
}

TEST(MessageAssembler, KnowsAMessageIsUnderWayFromItsFirstByteAndFailsForGoodOnABadHeader) {
    const auto message = wireMessage(OP_CREATE_PIPEPLINE, patternBytes(20));
    // The cuts start at 1 because a single byte already counts as a message under way, while no
    // byte at all does not.
    for (size_t cut = 1; cut < message.size(); ++cut) {
        const Assembled out = assemble({message.begin(), message.begin() + static_cast<std::ptrdiff_t>(cut)}, {3});
        EXPECT_TRUE(out.midMessageAtEnd) << "cut at " << cut;
        EXPECT_TRUE(out.messages.empty());
    }
    auto stream = wireMessage(OP_NOOP, {});
    const auto bad = wireMessage(OP_NOOP, patternBytes(4), 2);
    stream.insert(stream.end(), bad.begin(), bad.end());
    testing::internal::CaptureStdout();
    // Fed one byte at a time, the good zero-length message completes first. The bad version is
    // seen on the next header, and the rejection is printed.
    const Assembled out = assemble(stream, {1});
    EXPECT_EQ("invalid header version 2\n", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(out.badHeader);
    EXPECT_EQ(1u, out.messages.size()) << "the good message before it was made";
}

// SOCK_SEQPACKET keeps every write a separate record, so recv sees exactly these segments.
TEST(SocketReader, ReadsAHeaderSplitIntoThreeSegments) {
    SocketPair pair(SOCK_SEQPACKET);
    ASSERT_TRUE(pair.ok());
    const auto payload = patternBytes(40);
    const auto message = wireMessage(OP_PUSH_PIPELINE_TEXT, payload);
    // The header's 9 bytes split as 1, 2 and then 6, the cycle's 7 clipped to what remains.
    const auto headerPieces = pieceSizes(kMessageHeaderSize, {1, 2, 7, 9});
    ASSERT_EQ((std::vector<size_t>{1, 2, 6}), headerPieces);
    const std::vector<unsigned char> headerBytes(message.begin(), message.begin() + kMessageHeaderSize);
    ASSERT_TRUE(pair.writePieces(headerBytes, headerPieces));
    // The 40 payload bytes go as 9, 1, 2, 7, 9, 1, 2, 7 and a final 2, so the reader must gather
    // many separate records.
    ASSERT_TRUE(pair.writePieces(payload, pieceSizes(payload.size(), {9, 1, 2, 7})));

    PooledBuffer held;
    MessageHeader* header = readSocketMessage(pair.reader(), held.buffer);
    ASSERT_NE(nullptr, header);
    EXPECT_EQ(OP_PUSH_PIPELINE_TEXT, fieldsOf(header).opCode);
    EXPECT_EQ(payload, payloadOf(held.buffer));
}

TEST(SocketReader, ReadsZeroLengthAndLargestMessagesBackToBack) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    // Everything is written on this thread before any read. A send buffer large enough for both
    // messages lets writeAll finish without a reader draining it.
    const int bigBuffer = 1 << 20;
    setsockopt(pair.writer(), SOL_SOCKET, SO_SNDBUF, &bigBuffer, sizeof bigBuffer);
    const auto largest = patternBytes(kMaxPayload, 3);
    auto stream = wireMessage(OP_NOOP, {});
    const auto second = wireMessage(OP_CREATE_PIPEPLINE, largest);
    stream.insert(stream.end(), second.begin(), second.end());
    ASSERT_TRUE(pair.writeAll(stream));

    PooledBuffer held;
    MessageHeader* header = readSocketMessage(pair.reader(), held.buffer);
    ASSERT_NE(nullptr, header);
    EXPECT_EQ(0, fieldsOf(header).length);
    // A zero-length message fills the buffer with just its 9 header bytes.
    EXPECT_EQ(kMessageHeaderSize, held.buffer->length);

    // The same buffer is reused; the second read replaces the first message rather than appending
    // to it.
    header = readSocketMessage(pair.reader(), held.buffer);
    ASSERT_NE(nullptr, header);
    EXPECT_EQ(kMaxPayload, fieldsOf(header).length);
    EXPECT_EQ(largest, payloadOf(held.buffer));
}

TEST(SocketReader, FailsWhenThePeerClosesMidHeaderOrMidPayload) {
    const auto message = wireMessage(OP_CREATE_PIPEPLINE, patternBytes(100));
    // Closes after 0 bytes, 5 bytes (inside the header), exactly the header, and the header plus
    // half the 100-byte payload.
    for (size_t sent : {size_t{0}, size_t{5}, kMessageHeaderSize, kMessageHeaderSize + 50}) {
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(pair.writeAll(std::vector<unsigned char>(message.begin(), message.begin() + sent)));
        // Closing the writer makes the reader see end of stream wherever the data stops.
        pair.closeWriter();
        PooledBuffer held;
        EXPECT_EQ(nullptr, readSocketMessage(pair.reader(), held.buffer)) << "after " << sent << " bytes";
    }
}

TEST(SocketReader, RejectsVersionTwo) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.writeAll(wireMessage(OP_NOOP, {}, 2)));
    PooledBuffer held;
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, readSocketMessage(pair.reader(), held.buffer));
    EXPECT_EQ("invalid header version 2\n", testing::internal::GetCapturedStdout());
}

TEST(SocketReader, FailsOnABadDescriptor) {
    PooledBuffer held;
    // An invalid descriptor fails the read instead of hanging or crashing it.
    EXPECT_EQ(nullptr, readSocketMessage(-1, held.buffer));
}

TEST(BuildMessage, FullDataChunkWithEmptyText) {
    const auto data = patternBytes(kMaxDataChunk);
    // With empty text, the payload is one terminating zero byte plus the 32768 data bytes, so
    // 32769 bytes, and the whole message is 9 + 32769 = 32778.
    MessageBuffer* buffer = buildMessage(MSG_TYPE_AUDIO, 7, "", data.data(), data.size());
    ASSERT_NE(nullptr, buffer);
    ASSERT_EQ(32778u, buffer->length);
    ASSERT_TRUE(parseMessageHeader(buffer->data, buffer->length));
    const auto* header = reinterpret_cast<const MessageHeader*>(buffer->data);
    EXPECT_EQ(3, fieldsOf(header).version);
    EXPECT_EQ(0, fieldsOf(header).flags);
    EXPECT_EQ(MSG_TYPE_AUDIO, fieldsOf(header).opCode);
    EXPECT_EQ(7, fieldsOf(header).index);
    EXPECT_EQ(32769, fieldsOf(header).length);
    // The zero that ends the empty text sits right after the header, and the data starts one byte
    // later.
    EXPECT_EQ(0, buffer->data[kMessageHeaderSize]);
    EXPECT_EQ(0, std::memcmp(data.data(), buffer->data + kMessageHeaderSize + 1, data.size()));
    releasePooledBuffer(buffer);
}

TEST(BuildMessage, TextPrefixRoundTripsThroughTheSplit) {
    // The data holds its own zero byte, so the split must stop at the text's terminator rather
    // than the data's.
    const unsigned char data[] = {'a', 0, 'b'};
    MessageBuffer* buffer = buildMessage(MSG_TYPE_JSON, 2, "tx", data, sizeof data);
    ASSERT_NE(nullptr, buffer);
    ASSERT_EQ(kMessageHeaderSize + 3 + sizeof data, buffer->length);
    // Preset to a value the split must overwrite, so a stale value cannot pass.
    size_t textLength = 99;
    // The text "tx" and its zero take 3 bytes, so the split reports a text length of 2 and the
    // data begins at offset 3 of the payload.
    ASSERT_TRUE(splitTextPrefixed(buffer->data + kMessageHeaderSize, buffer->length - kMessageHeaderSize, &textLength));
    EXPECT_EQ(2u, textLength);
    EXPECT_EQ(0, std::memcmp("tx", buffer->data + kMessageHeaderSize, 3));
    EXPECT_EQ(0, std::memcmp(data, buffer->data + kMessageHeaderSize + 3, sizeof data));
    releasePooledBuffer(buffer);
}

TEST(BuildMessage, RefusesAPayloadBeyondTheLengthField) {
    const auto data = patternBytes(kMaxDataChunk);
    // The text length is chosen so that text + terminator + data comes to exactly kMaxPayload.
    const std::string fits(kMaxPayload - kMaxDataChunk - 1, 'x');
    MessageBuffer* buffer = buildMessage(MSG_TYPE_JSON, 0, fits.c_str(), data.data(), data.size());
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(kMessageHeaderSize + kMaxPayload, buffer->length);
    releasePooledBuffer(buffer);

    // A refused build must not take a buffer from the pool, so the pool's count stays as before.
    const size_t before = pooledBufferCount();
    const std::string tooLong = fits + "x";
    EXPECT_EQ(nullptr, buildMessage(MSG_TYPE_JSON, 0, tooLong.c_str(), data.data(), data.size()));
    EXPECT_EQ(before, pooledBufferCount());
}

TEST(TextPrefix, FindsTheNulThatEndsTheText) {
    struct Case {
        std::string payload;
        bool found;
        size_t textLength;
    };
    // The first zero byte ends the text, even at position 0 or as the last byte. Input with no
    // zero, including empty input, is not a text-prefixed payload.
    const Case cases[] = {
        {std::string("\0pcm", 4), true, 0},
        {std::string("ab\0c\0d", 6), true, 2},
        {std::string("abc\0", 4), true, 3},
        {"abc", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        size_t textLength = 12345;
        const bool found = splitTextPrefixed(reinterpret_cast<const unsigned char*>(c.payload.data()),
                                             c.payload.size(), &textLength);
        EXPECT_EQ(c.found, found) << c.payload.size();
        // The length is compared only when a terminator was found, since nothing is promised about
        // it otherwise.
        if (c.found) {
            EXPECT_EQ(c.textLength, textLength);
        }
    }
}

// The pool hands buffers back last-in first-out: b, released last, comes back first.
TEST(BufferPool, HandsOutTheLastReturnedBufferFirst) {
    MessageBuffer* a = getPooledBuffer();
    MessageBuffer* b = getPooledBuffer();
    ASSERT_NE(a, b);
    releasePooledBuffer(a);
    releasePooledBuffer(b);
    MessageBuffer* first = getPooledBuffer();
    MessageBuffer* second = getPooledBuffer();
    EXPECT_EQ(b, first);
    EXPECT_EQ(a, second);
    releasePooledBuffer(second);
    releasePooledBuffer(first);
}

TEST(BufferPool, EveryBufferHandedOutIsEmptyAndKeepsItsLargerAllocation) {
    MessageBuffer* buffer = getPooledBuffer();
    EXPECT_EQ(0u, buffer->length);
    EXPECT_GE(buffer->capacity, 32778u);
    // This grows the capacity to 65546. The checks below show the pool keeps that larger
    // allocation and only clears the length.
    buffer->ensureEmptyCapacity(65545);
    const auto bytes = patternBytes(1000);
    buffer->append(bytes.data(), bytes.size());
    releasePooledBuffer(buffer);

    MessageBuffer* again = getPooledBuffer();
    ASSERT_EQ(buffer, again);
    EXPECT_EQ(0u, again->length);
    EXPECT_EQ(65546u, again->capacity);
    releasePooledBuffer(again);
}

TEST(BufferPool, KeepsABoundedNumberOfIdleBuffersAndFreesTheRest) {
    std::vector<MessageBuffer*> burst;
    // Fifty more buffers than the pool keeps idle are out at once, so releasing them all must free
    // at least 50 of them.
    for (size_t i = 0; i < kMaxIdleBuffers + 50; ++i) burst.push_back(getPooledBuffer());
    const uint64_t freedBefore = freedPooledBytes();
    for (MessageBuffer* buffer : burst) releasePooledBuffer(buffer);
    EXPECT_EQ(kMaxIdleBuffers, idlePooledBufferCount());
    // Each released buffer here holds the default 32778 bytes, so at least 50 × 32778 bytes are
    // freed.
    EXPECT_GE(freedPooledBytes() - freedBefore, 50u * 32778u);

    // Once the storm is over, the idle buffers beyond a few are freed, the most recently
    // used kept; trimming again frees nothing.
    MessageBuffer* warm = getPooledBuffer();
    // Taken and returned last, this buffer sits on top of the idle stack.
    releasePooledBuffer(warm);
    // Trimming to 8 frees every idle buffer but the 8 most recently returned, and reports the
    // bytes freed at 32778 each.
    EXPECT_EQ((kMaxIdleBuffers - 8) * 32778u, trimPooledBuffers(8));
    EXPECT_EQ(8u, idlePooledBufferCount());
    // A second trim finds only 8 idle and frees nothing.
    EXPECT_EQ(0u, trimPooledBuffers(8));
    MessageBuffer* reused = getPooledBuffer();
    // The most recently used buffer survived the trim and is handed out first.
    EXPECT_EQ(warm, reused);
    releasePooledBuffer(reused);
}

TEST(SmartBufferGrowth, AppendAllocatesExactlyThenGrowsByTwoAndAHalf) {
    MessageBuffer buffer;
    const auto bytes = patternBytes(100);
    buffer.append(bytes.data(), 10);
    // The first allocation is exact plus one byte: 10 bytes give a capacity of 11.
    EXPECT_EQ(11u, buffer.capacity);
    buffer.append(bytes.data() + 10, 1);  // 11 bytes still fit
    EXPECT_EQ(11u, buffer.capacity);
    buffer.append(bytes.data() + 11, 4);  // 15 > 11: 15 * 2.5 + 1
    EXPECT_EQ(38u, buffer.capacity);
    buffer.append(bytes.data() + 15, 8);  // 23 fits in 38
    EXPECT_EQ(38u, buffer.capacity);
    buffer.append(bytes.data() + 23, 16);  // 39 > 38: 39 * 2.5 + 1 = 98 (truncated)
    EXPECT_EQ(98u, buffer.capacity);
    ASSERT_EQ(39u, buffer.length);
    EXPECT_EQ(0, std::memcmp(bytes.data(), buffer.data, 39));

    // ensureEmptyCapacity drops the contents. It keeps the current allocation when it is big
    // enough: 50 fits in 98.
    buffer.ensureEmptyCapacity(50);
    EXPECT_EQ(0u, buffer.length);
    EXPECT_EQ(98u, buffer.capacity);
    // Past the capacity, ensureEmptyCapacity allocates exactly the request plus one, 201, without
    // the 2.5 growth that append uses.
    buffer.ensureEmptyCapacity(200);
    EXPECT_EQ(201u, buffer.capacity);
}

TEST(SendMessage, DeliversTheWholeBufferOnAHighDescriptor) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    // Moving the pair above 1500 puts the descriptors past the range select() can watch, so
    // sending has to work without it.
    ASSERT_TRUE(pair.moveAbove(1500));
    const auto data = patternBytes(320);
    MessageBuffer* buffer = buildMessage(MSG_TYPE_AUDIO, 1, "", data.data(), data.size());
    ASSERT_TRUE(sendMessage(pair.writer(), buffer, 1000));

    std::vector<unsigned char> received(buffer->length);
    // MSG_WAITALL makes recv return only once the full message length has arrived.
    ASSERT_EQ(static_cast<ssize_t>(received.size()), recv(pair.reader(), received.data(), received.size(), MSG_WAITALL));
    EXPECT_EQ(0, std::memcmp(buffer->data, received.data(), received.size()));
    releasePooledBuffer(buffer);
}

// A client that stopped reading must cost the sending thread no more than the time-out;
// the poll also runs on a descriptor beyond select()'s limit.
TEST(SendMessage, FailsWithinTheBoundWhenThePeerStopsReading) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.moveAbove(1500));
    MessageBuffer big;
    // 8 MiB is far more than the socket buffers hold with nobody reading, so the send has to wait
    // until its bound runs out.
    const auto bytes = patternBytes(8 << 20);
    big.append(bytes.data(), bytes.size());

    const auto start = std::chrono::steady_clock::now();
    // The bound here is 200; the lower check of 150 ms below treats it as milliseconds.
    EXPECT_FALSE(sendMessage(pair.writer(), &big, 200));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));  // it waited for the reader, not gave up at once
}

TEST(SendMessage, AClosedPeerIsAFailureNotASignal) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    // With the reading end closed, any write to the pair meets a peer that is gone.
    pair.closeReader();
    const auto data = patternBytes(64);
    MessageBuffer* buffer = buildMessage(MSG_TYPE_AUDIO, 1, "", data.data(), data.size());
    // With SIGPIPE at its default action, a raised signal would end this test process.
    EXPECT_FALSE(sendMessage(pair.writer(), buffer, 1000));
    // An invalid descriptor is also reported as a failure.
    EXPECT_FALSE(sendMessage(-1, buffer, 1000));
    releasePooledBuffer(buffer);
}

}  // namespace
