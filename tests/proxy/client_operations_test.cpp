// The client operations over real loopback connections: each case sends wire messages to
// the in-process listener and checks the log lines, the pipeline calls and whether the
// connection stays open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaemonTestSupport.h"

using namespace daemontest;
using namespace testsupport;

namespace {

const std::string kCreate = R"({"source":"en-US","targets":[]})";

// Builds one wire message: buildMessageHeader writes the flags, the op code, a zero third field
// and the payload length, and the payload follows. The length is cast to 16 bits, so a payload
// must stay below 65536 bytes to be framed as written.
std::vector<unsigned char> wire(uint16_t opCode, const std::vector<unsigned char>& payload = {}, uint16_t flags = 0,
                                uint8_t version = kMessageVersion) {
    std::vector<unsigned char> bytes(kMessageHeaderSize);
    buildMessageHeader(bytes.data(), flags, opCode, 0, static_cast<uint16_t>(payload.size()));
    // Byte 0 is set after the header is built, so a case can send a version other than
    // kMessageVersion. HeaderVersionTwoCloses does this with 2.
    bytes[0] = version;
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Lays out a PCM push payload: the text, one NUL terminator, then count sample bytes i*7+1 cut to
// 8 bits. For example, pcmPayload(3) is {0, 1, 8, 15}, and sample 40 is 281 mod 256 = 25. The
// check at the end of HandlesMessages rebuilds the expected samples with this same function.
std::vector<unsigned char> pcmPayload(size_t count, const std::string& text = "") {
    std::vector<unsigned char> payload(text.begin(), text.end());
    payload.push_back(0);
    for (size_t i = 0; i < count; ++i) payload.push_back(static_cast<unsigned char>(i * 7 + 1));
    return payload;
}

// One push the recorder must hold, in order. MarkersFromFlags shows message flags 3 recorded as 1,
// flags 2 as 2 and flags 0 as 0. The two marker op codes are recorded as pushes of 0 samples with
// flags 1 and 2.
struct ExpectedPush {
    size_t count;
    unsigned short flags;
};

struct DispatchCase {
    const char* name;
    std::vector<std::vector<unsigned char>> messages;
    std::vector<std::string> lines = {};  // must appear in this order
    // Chooses how HandlesMessages waits: for the close and the thread's end line, or for a sync
    // text that shows the connection stayed open.
    bool closes = false;
    std::vector<ExpectedPush> pushes = {};
    // Pipelines recorded by the end. After stop() the destroyed count must also reach this value,
    // because the daemon destroys every pipeline when it stops.
    size_t created = 0;
    // Pipelines destroyed while the daemon still runs, checked before stop(). CreateTwiceCloses
    // expects 1 because the close destroys the first pipeline.
    size_t destroyed = 0;
    std::string stdoutText = "";  // written by the framing reader
};

std::vector<DispatchCase> dispatchCases() {
    // Built once and reused, so every case that creates a pipeline sends the same kCreate bytes.
    const auto create = wire(OP_CREATE_PIPEPLINE, bytesOf(kCreate));
    return {
        {"CreateTwiceCloses", {create, create},
         {"W T1: pipeline already exists", "E T1: createPipeline failed - closing socket"}, true, {}, 1, 1},
        {"UnsupportedCodeCloses", {wire(4)}, {"W T1: unsupported op code 4"}, true, {}},
        {"HeaderVersionTwoCloses", {wire(OP_NOOP, {}, 0, 2)}, {"readSocketMessage failed, break"}, true, {}, 0, 0,
         "invalid header version 2\n"},
        {"PushWithoutPipelineStaysOpen", {wire(OP_PUSH_PIPELINE_PCM, pcmPayload(320))},
         {"W T1: pushPcmToPipeline has no pipeline to push to"}, false, {}},
        {"MarkersFromFlags",
         {create, wire(OP_PUSH_PIPELINE_PCM, pcmPayload(320), 3), wire(OP_PUSH_PIPELINE_PCM, pcmPayload(320), 2),
          wire(OP_PUSH_PIPELINE_PCM, pcmPayload(320), 0), wire(OP_PCM_MARKER_1), wire(OP_PCM_MARKER_2)},
         {},
         false,
         {{320, 1}, {320, 2}, {320, 0}, {0, 1}, {0, 2}},
         1},
        {"TextPrefixIsSkipped", {create, wire(OP_PUSH_PIPELINE_PCM, pcmPayload(320, "caller-42"))}, {}, false,
         {{320, 0}}, 1},
        {"PushWithoutTerminatorDropped", {create, wire(OP_PUSH_PIPELINE_PCM, std::vector<unsigned char>(10, 0x41))},
         {"W T1: push PCM payload of 10 bytes has no text terminator - dropped"}, false, {}, 1},
        {"CreateNotJsonCloses", {wire(OP_CREATE_PIPEPLINE, bytesOf("{\"source\": "))},
         {"E T1: createPipeline exception", "E T1: createPipeline failed - closing socket"}, true, {}},
        {"CreateTrailingTextCloses", {wire(OP_CREATE_PIPEPLINE, bytesOf(kCreate + " x"))},
         {"E T1: createPipeline exception"}, true, {}},
        {"CreateRefusedCloses", {wire(OP_CREATE_PIPEPLINE, bytesOf(R"({"fail":true})"))},
         {"E T1: createPipeline exception", "E T1: createPipeline failed - closing socket"}, true, {}},
        {"CreateNullResultCloses", {wire(OP_CREATE_PIPEPLINE, bytesOf(R"({"null":true})"))},
         {"E T1: AwsServices::createPipeline failed", "E T1: createPipeline exception",
          "E T1: createPipeline failed - closing socket"},
         true, {}},
        {"CreateStopsAtNul", {wire(OP_CREATE_PIPEPLINE, [] {
             // kCreate followed by a NUL and trailing bytes. The case expects one pipeline and an
             // open connection, so the request is read only up to the NUL.
             auto payload = bytesOf(kCreate);
             payload.push_back(0);
             for (char c : std::string("garbage")) payload.push_back(static_cast<unsigned char>(c));
             return payload;
         }())},
         {}, false, {}, 1},
        {"PushTextWithPipelineLogged", {create, wire(OP_PUSH_PIPELINE_TEXT, bytesOf("hello"))},
         {"F T1: handle_OP_PUSH_PIPELINE_TEXT is not implemented at this time - would have processed [hello]"}, false,
         {}, 1},
        {"NoopAccepted", {wire(OP_NOOP, bytesOf("anything"))}, {}, false, {}},
        {"CreateDestroyCreate", {create, wire(OP_DESTROY_PIPEPLINE), create},
         {"D T1: handle_OP_CREATE_PIPEPLINE", "D T1: handle_OP_DESTROY_PIPEPLINE", "D T1: handle_OP_CREATE_PIPEPLINE"},
         false, {}, 2, 1},
    };
}

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

// Each case gets a fresh daemon and client, so the pipelines, pushes and log lines checked below
// come only from its own messages.
TEST_P(DispatchTest, HandlesMessages) {
    const DispatchCase& c = GetParam();
    DaemonHarness daemon;
    ASSERT_NE(daemon.port, 0);
    WireClient client(daemon.port);
    ASSERT_TRUE(client.ok());
    // Capture starts before anything is sent, because the framing reader writes to stdout while it
    // reads the messages.
    if (!c.stdoutText.empty()) testing::internal::CaptureStdout();

    for (const auto& message : c.messages) ASSERT_TRUE(client.sendBytes(message));
    if (c.closes) {
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(daemon.logger.waitFor("clientThread ended for"));
        // The end of the connection destroys the pipeline right after that line.
        EXPECT_TRUE(daemon.recorder.waitForDestroyed(c.destroyed));
    } else {
        // A last message whose line shows that everything before it has been handled.
        ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_TEXT, bytesOf("sync")));
        ASSERT_TRUE(daemon.logger.waitFor("handle_OP_PUSH_PIPELINE_TEXT"));
        EXPECT_TRUE(client.quietFor(200)) << "the connection must stay open and nothing is acknowledged";
    }
    if (!c.stdoutText.empty()) {
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdoutText);
    }

    // Each search starts at the position of the previous match, so the listed lines must appear in
    // the log in the listed order. Lines that are not listed may fall between them.
    size_t at = 0;
    for (const auto& line : c.lines) {
        at = daemon.logger.find(line, at);
        ASSERT_NE(at, RecordingLogger::npos) << "missing or out of order: " << line;
    }
    // Pushes must match in number and order. An empty c.pushes means the recorder saw no push at
    // all.
    const auto pushes = daemon.recorder.pushes();
    ASSERT_EQ(pushes.size(), c.pushes.size());
    for (size_t i = 0; i < pushes.size(); ++i) {
        EXPECT_EQ(pushes[i].count, c.pushes[i].count) << i;
        EXPECT_EQ(pushes[i].flags, c.pushes[i].flags) << i;
        // The recorded bytes must equal the samples without the leading NUL. For
        // TextPrefixIsSkipped this shows that "caller-42" and its terminator never reach the
        // pipeline. For a marker, count 0 gives an empty vector.
        const auto sent = pcmPayload(pushes[i].count);
        EXPECT_EQ(pushes[i].bytes, std::vector<unsigned char>(sent.begin() + 1, sent.end())) << i;
    }
    // With a zero wait, pipeline number c.created must not exist, and when any pipeline was
    // expected, number c.created - 1 must. Together they pin the count: CreateDestroyCreate needs
    // indices 0 and 1 but not 2.
    EXPECT_EQ(daemon.recorder.waitForPipeline(c.created, 0), nullptr) << "more pipelines than expected";
    if (c.created > 0) {
        EXPECT_NE(daemon.recorder.waitForPipeline(c.created - 1, 0), nullptr);
    }
    EXPECT_EQ(daemon.recorder.destroyedCount(), c.destroyed);
    // Stopping the daemon ends the connection, which destroys any pipeline still open. So
    // destroyedCount then rises from c.destroyed to c.created.
    EXPECT_TRUE(daemon.stop());
    EXPECT_EQ(daemon.recorder.destroyedCount(), c.created) << "every pipeline is destroyed by the end";
}

// Names each instance after its case's name field, so case names must be unique and valid as test
// names.
INSTANTIATE_TEST_SUITE_P(Operations, DispatchTest, ::testing::ValuesIn(dispatchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused creation closes the connection. A client that asked for error messages in its
// create request is told why first, on the request's idx; any other client gets no byte.
TEST(RefusedCreate, TellsOnlyAClientThatAskedWhyBeforeTheClose) {
    const auto create = [](const std::string& json) { return wire(OP_CREATE_PIPEPLINE, bytesOf(json)); };
    // Builds the reply the daemon must send, as nlohmann::json serializes it. Its objects keep
    // their keys sorted, so the daemon's text must match this byte for byte in that key order.
    const auto error = [](const char* name, const std::string& message) {
        return nlohmann::json({{"type", "error"}, {"service", "pipeline"}, {"error", name}, {"message", message}, {"retrying", false}})
            .dump();
    };
    const std::string setUp = "the daemon could not set up the pipeline";
    const struct {
        const char* name;
        std::vector<std::vector<unsigned char>> messages;
        std::string told;  // "" for nothing
        // Expected message index: idx 7 comes back as 7, a missing idx reads as 0, and idx -1
        // becomes 65535, its value cut to 16 bits.
        uint16_t index;
    } cases[] = {
        {"ServicesRefuse", {create(R"({"fail":true,"wantErrors":true,"idx":7})")}, error("CreationFailed", setUp), 7},
        {"NoPipelineMade", {create(R"({"null":true,"wantErrors":true})")}, error("CreationFailed", setUp), 0},
        {"MalformedRequest", {create(R"({"wantErrors":true,"idx":-1,"targets":[]})")},
         error("InvalidRequest", "the create request is malformed: [json.exception.out_of_range.403] key 'source' not found"),
         65535},
        {"SecondCreate", {create(kCreate), create(R"({"source":"en-US","targets":[],"wantErrors":true,"idx":2})")},
         error("PipelineExists", "the connection has a pipeline already: destroy it first"), 2},
        // Without a literal true the client gets what it always got: the close alone.
        {"NotAsked", {create(R"({"fail":true,"idx":7})")}, "", 0},
        {"AskedWithAString", {create(R"({"fail":true,"wantErrors":"yes"})")}, "", 0},
        {"SecondCreateNotAsked", {create(kCreate), create(kCreate)}, "", 0},
        {"NotJson", {create(R"({"wantErrors":true,)")}, "", 0},
    };
    // Each case runs on its own daemon, so one case's close cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon;
        ASSERT_NE(daemon.port, 0);
        WireClient client(daemon.port);
        for (const auto& message : c.messages) ASSERT_TRUE(client.sendBytes(message));
        std::vector<WireMessage> received;
        while (auto message = client.receiveResult(5000)) received.push_back(*message);
        EXPECT_TRUE(client.waitClosed());
        if (c.told.empty()) {
            // The streamed text is built only when the expectation fails, which means received is
            // not empty, so front() is valid.
            EXPECT_TRUE(received.empty()) << received.front().data;
        } else {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].type, MSG_TYPE_JSON);
            EXPECT_EQ(received[0].index, c.index);
            EXPECT_EQ(received[0].data, c.told);
        }
        // Every case ends with this log line, whether the client was told or not, NotJson
        // included.
        EXPECT_TRUE(daemon.logger.waitFor("createPipeline failed - closing socket"));
        EXPECT_TRUE(daemon.stop());
    }
}

// Counts the log lines that contain text anywhere. Each matching line adds 1, however often the
// text occurs in it.
size_t linesHolding(const RecordingLogger& logger, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : logger.lines()) count += line.find(text) != std::string::npos;
    return count;
}

// Texts are not processed: a client sending them in a stream gets one line with the first
// text, the others counted in one line when the episode ends (here with the connection, or
// when the connection gains its pipeline), never a line per text.
TEST(PushText, OneLineAnEpisodeAndTheCountOfTheRest) {
    const auto create = wire(OP_CREATE_PIPEPLINE, bytesOf(kCreate));
    // Texts are numbered from 0 separately before and after the create, so the first text after it
    // is again "text 0".
    const auto text = [](int n) { return wire(OP_PUSH_PIPELINE_TEXT, bytesOf("text " + std::to_string(n))); };
    const std::string processed = "F T1: handle_OP_PUSH_PIPELINE_TEXT is not implemented at this time - ";
    const std::string dropped = "W T1: handle_OP_PUSH_PIPELINE_TEXT has no pipeline to push to";
    // In PipelineCreatedMidway, the 3 earlier texts give the dropped line plus "2 more texts
    // dropped" when the create ends that episode. The 2 later ones give "text 0" plus "1 more
    // texts not processed".
    const struct {
        const char* name;
        bool creates;
        int before;  // texts before the create (or without one)
        int after;   // texts after it
        std::vector<std::string> lines;  // in this order, each exactly once
    } cases[] = {
        {"WithPipeline", true, 0, 300, {processed + "would have processed [text 0]", processed + "299 more texts not processed"}},
        {"WithoutPipeline", false, 300, 0, {dropped, dropped + " - 299 more texts dropped"}},
        {"PipelineCreatedMidway", true, 3, 2,
         {dropped, dropped + " - 2 more texts dropped", processed + "would have processed [text 0]",
          processed + "1 more texts not processed"}},
        {"SingleText", true, 0, 1, {processed + "would have processed [text 0]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon;
        ASSERT_NE(daemon.port, 0);
        {
            WireClient client(daemon.port);
            // All messages go out in one buffer, so the daemon reads them as one stream rather
            // than as separate sends.
            std::vector<unsigned char> all;
            for (int i = 0; i < c.before; ++i) {
                const auto message = text(i);
                all.insert(all.end(), message.begin(), message.end());
            }
            if (c.creates) all.insert(all.end(), create.begin(), create.end());
            for (int i = 0; i < c.after; ++i) {
                const auto message = text(i);
                all.insert(all.end(), message.begin(), message.end());
            }
            ASSERT_TRUE(client.sendBytes(all));
            if (c.creates) {
                // Waiting for the pipeline confirms the create was handled before the client goes
                // away.
                ASSERT_NE(daemon.recorder.waitForPipeline(0), nullptr);
            }
            daemon.drain();
        }
        // The client's scope has ended, closing the connection. This line marks the end of its
        // thread, and that end closes the last episode of texts.
        ASSERT_TRUE(daemon.logger.waitFor("clientThread ended for"));
        daemon.drain();
        size_t at = 0;
        for (const auto& line : c.lines) {
            at = daemon.logger.find(line, at);
            ASSERT_NE(at, RecordingLogger::npos) << "missing or out of order: " << line;
        }
        // Counting every line that names the handler proves there are no extra per-text lines.
        // WithPipeline sends 300 texts and must log exactly 2.
        EXPECT_EQ(linesHolding(daemon.logger, "handle_OP_PUSH_PIPELINE_TEXT"), c.lines.size());
    }
}

}  // namespace
