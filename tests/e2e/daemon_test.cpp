// The real vqxgated and localaws binaries on loopback: a whole session with exact result
// bytes, bad requests, several clients, a client that stops reading, signals, the time
// limit and bad configurations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "localaws/Fixture.h"
#include "support/ServerProcesses.h"
#include "support/WireClient.h"

using namespace testsupport;
using nlohmann::json;

namespace {

using namespace std::string_literals;

constexpr int kExitWaitMs = 10000;
const std::string kFifo = "<a FIFO instead of a file>";

bool exitedWith(const std::optional<int>& status, int code) {
    return status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string transcription(const std::string& text, const std::string& stage) {
    return json{{"type", "text"},
                {"subtype", "transcription"},
                {"text", text},
                {"transcription", {{"stage", stage}, {"languageCode", "en-US"}, {"processor", "aws"}}}}
        .dump();
}

// Reads until a message satisfies done, keeping everything read.
std::vector<WireMessage> readUntil(WireClient& client, const std::function<bool(const WireMessage&)>& done,
                                   int timeoutMs = 30000) {
    std::vector<WireMessage> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = client.receiveResult(1000);
        if (!message) continue;
        seen.push_back(*message);
        if (done(*message)) break;
    }
    return seen;
}

bool isFinal(const WireMessage& m) {
    return m.type == MSG_TYPE_JSON && m.data.find("\"stage\":\"final\"") != std::string::npos;
}

class DaemonSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(emulator.port, 0) << emulator.process->output();
        ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
    }
    void TearDown() override {
        daemon.process->signal(SIGTERM);
        EXPECT_TRUE(exitedWith(daemon.process->waitExit(kExitWaitMs), 0)) << daemon.process->output();
    }

    TempDir dir;
    Emulator emulator{dir};
    Daemon daemon{dir, daemonConfiguration(emulator.endpoint())};
};

TEST_F(DaemonSession, TranscriptsCaptionAndAudioArriveExactly) {
    WireClient client(daemon.port);
    ASSERT_TRUE(client.create({{"source", "en-US"},
                               {"idx", 5},
                               {"targets", json::array({{{"language", "de-DE"}, {"idx", 1}, {"voice", "Vicki"}}})}}));
    client.startAudio();
    const std::string caption = localaws::defaultTranslation(" hello world", "en", "de");
    const std::string expectedAudio = localaws::synthesizePcm(caption, "Vicki", 8000);
    std::string audio;
    auto messages = readUntil(client, [&](const WireMessage& m) {
        if (m.type == MSG_TYPE_AUDIO) audio += m.data;
        return audio.size() >= expectedAudio.size();
    });
    client.stopAudio();

    // The first phrase: partials, the final, the caption, then the audio frames.
    std::vector<WireMessage> texts;
    for (const auto& m : messages)
        if (m.type == MSG_TYPE_JSON) texts.push_back(m);
    ASSERT_GE(texts.size(), 3u) << daemon.process->output();
    EXPECT_EQ(texts[0].data, transcription(" hello", "inProgress"));
    EXPECT_EQ(texts[0].index, 5);
    EXPECT_EQ(texts[texts.size() - 2].data, transcription(" hello world", "final"));
    EXPECT_EQ(texts.back().data, json({{"type", "text"},
                                       {"subtype", "caption"},
                                       {"text", caption},
                                       {"caption", {{"languageCode", "de-DE"}, {"processor", "aws"}}}})
                                     .dump());
    EXPECT_EQ(texts.back().index, 1);
    for (const auto& m : messages) {
        if (m.type != MSG_TYPE_AUDIO) continue;
        EXPECT_EQ(m.index, 1);
        EXPECT_LE(m.data.size(), kMaxDataChunk);
    }
    EXPECT_EQ(audio, expectedAudio);
    EXPECT_TRUE(client.send(OP_DESTROY_PIPEPLINE));
}

TEST_F(DaemonSession, BadRequestsCloseOnlyTheirConnection) {
    WireClient bystander(daemon.port);
    ASSERT_TRUE(bystander.create({{"source", "en-US"}, {"targets", nullptr}}));
    const json create = {{"source", "en-US"}, {"targets", json::array()}};
    struct Case {
        const char* name;
        std::function<bool(WireClient&)> send;
        const char* line;
    };
    const std::vector<Case> cases{
        {"two creates", [&](WireClient& c) { return c.create(create) && c.create(create); }, "pipeline already exists"},
        {"unsupported code", [](WireClient& c) { return c.send(4); }, "unsupported op code 4"},
        {"header version 2", [](WireClient& c) { return c.send(OP_NOOP, "", 0, 2); }, "invalid header version 2"},
        {"create not JSON", [](WireClient& c) { return c.send(OP_CREATE_PIPEPLINE, "{oops"); },
         "createPipeline failed - closing socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireClient client(daemon.port);
        ASSERT_TRUE(c.send(client));
        EXPECT_TRUE(client.waitClosed(10000));
        EXPECT_TRUE(daemon.process->waitForLine(c.line).has_value());
    }
    // The first client is untouched: its pipeline still transcribes.
    bystander.startAudio();
    auto messages = readUntil(bystander, isFinal);
    bystander.stopAudio();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().data, transcription(" hello world", "final"));
}

TEST_F(DaemonSession, TwoClientsAreServedIndependently) {
    WireClient first(daemon.port);
    WireClient second(daemon.port);
    ASSERT_TRUE(first.create({{"source", "en-US"}, {"idx", 11}, {"targets", json::array()}}));
    ASSERT_TRUE(second.create({{"source", "en-US"}, {"idx", 22}, {"targets", json::array()}}));
    first.startAudio();
    second.startAudio();
    auto fromFirst = readUntil(first, isFinal);
    auto fromSecond = readUntil(second, isFinal);
    ASSERT_FALSE(fromFirst.empty());
    ASSERT_FALSE(fromSecond.empty());
    EXPECT_EQ(fromFirst.back().index, 11);
    EXPECT_EQ(fromSecond.back().index, 22);

    first.hangUp();
    EXPECT_TRUE(daemon.process->waitForLine("clientThread ended for").has_value());
    auto more = readUntil(second, isFinal);
    second.stopAudio();
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.back().data, transcription(" hello world", "final"));
}

// Every 20 ms frame completes a one-word phrase, so each frame brings a transcript, a long
// caption and its synthesized audio (close to three minutes of speech, just under Polly's
// text limit): a few results are more than a client that reads nothing can buffer, however
// slowly a loaded machine produces them.
json floodScript() {
    std::string reply;
    while (reply.size() < 2900) reply += "ein langer satz der viel audio ergibt ";
    return {{"transcribe", {{"phrases", {"flood"}}, {"bytesPerWord", 320}}},
            {"translate", {{"dictionary", {{"de", {{" flood", reply}}}}}}}};  // Translate is sent "de" for de-DE
}

// One result, four targets, each with a long caption and close to three minutes of speech:
// some 11 MB, far more than the output queue's mark (4 MiB). A client reading steadily at
// 1 MB/s gets every byte: the replies wait for it rather than cutting it off.
// Recognition options through the daemon and the emulator: each client sees what it asked
// for (identified language, speaker runs, the stable part, a filter's mask, redaction in the
// final result only), and a client that asked for nothing gets exactly the messages of old.
TEST(DaemonRecognition, ResultsCarryWhatEachClientAskedFor) {
    TempDir dir;
    const json script = {{"transcribe",
                          {{"vocabularyFilters", {{"rude", {"darn"}}}},
                           {"phrases",
                            {{{"text", "hello darn world"},
                              {"speakers", {"0", "1"}},
                              {"language", "de-DE"},
                              {"entities", {{{"type", "NAME"}, {"text", "world"}}}}}}}}}};
    Emulator emulator(dir, script);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Daemon daemon(dir, daemonConfiguration(emulator.endpoint()));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();

    const auto session = [&](const json& recognition, const json& targets = nullptr) {
        WireClient client(daemon.port);
        json create = {{"source", "en-US"}, {"targets", targets}};
        if (!recognition.is_null()) create["recognition"] = recognition;
        EXPECT_TRUE(client.create(create));
        client.startAudio();
        std::vector<std::string> texts;
        const auto done = [&targets](const WireMessage& m) {
            return targets.is_null() ? isFinal(m) : m.data.find("\"subtype\":\"caption\"") != std::string::npos;
        };
        for (const WireMessage& m : readUntil(client, done))
            if (m.type == MSG_TYPE_JSON) texts.push_back(m.data);
        client.stopAudio();
        EXPECT_TRUE(client.send(OP_DESTROY_PIPEPLINE));
        return texts;
    };
    const auto message = [](const std::string& text, const std::string& stage, json members) {
        json transcription = {{"stage", stage}, {"languageCode", "en-US"}, {"processor", "aws"}};
        for (const auto& [key, value] : members.items()) transcription[key] = value;
        return json{{"type", "text"}, {"subtype", "transcription"}, {"text", text}, {"transcription", transcription}}.dump();
    };

    const std::vector<std::string> identified = session(
        {{"languages", {"en-US", "de-DE"}}, {"speakerLabels", true}, {"stability", "high"}, {"vocabularyFilter", "rude"}},
        json::array({{{"language", "fr-FR"}, {"wantAudio", false}}}));
    ASSERT_EQ(identified.size(), 4u) << daemon.process->output();
    EXPECT_EQ(identified[0], message(" hello", "inProgress",
                                     {{"language", "de-DE"}, {"stable", ""}, {"speakers", {{{"speaker", "0"}, {"text", "hello"}}}}}));
    EXPECT_EQ(identified[2],
              message(" hello *** world", "final",
                      {{"language", "de-DE"},
                       {"stable", "hello *** world"},
                       {"speakers", {{{"speaker", "0"}, {"text", "hello"}}, {{"speaker", "1"}, {"text", "*** world"}}}}}));
    // Translated from the language identified, which the caption names.
    EXPECT_EQ(identified[3], json({{"type", "text"},
                                   {"subtype", "caption"},
                                   {"text", localaws::defaultTranslation(" hello *** world", "de", "fr")},
                                   {"caption", {{"languageCode", "fr-FR"}, {"processor", "aws"}, {"sourceLanguage", "de-DE"}}}})
                                 .dump());

    const std::vector<std::string> redacted = session({{"personalData", "redact"}, {"personalDataTypes", {"NAME"}}});
    ASSERT_EQ(redacted.size(), 3u) << daemon.process->output();
    EXPECT_EQ(redacted[1], message(" hello darn", "inProgress", {{"personalData", json::array()}}));
    EXPECT_EQ(redacted[2], message(" hello darn [PII]", "final",
                                   {{"personalData", {{{"type", "NAME"}, {"text", "[PII]"}}}}}));

    const std::vector<std::string> plain = session(nullptr);
    ASSERT_EQ(plain.size(), 3u) << daemon.process->output();
    EXPECT_EQ(plain[2], transcription(" hello darn world", "final"));

    daemon.process->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(daemon.process->waitExit(kExitWaitMs), 0)) << daemon.process->output();
}

TEST(DaemonFlood, ASteadyReaderGetsEveryByteOfLongReplies) {
    TempDir dir;
    Emulator emulator(dir, floodScript());
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Daemon daemon(dir, daemonConfiguration(emulator.endpoint()));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();

    WireClient client(daemon.port, 65536);
    json targets = json::array();
    for (int i = 1; i <= 4; ++i) targets.push_back({{"language", "de-DE"}, {"idx", i}, {"voice", "Vicki"}});
    ASSERT_TRUE(client.create({{"source", "en-US"}, {"wantText", false}, {"targets", targets}}));
    client.startAudio(true, 1);  // one frame: one result
    constexpr double kBytesPerSecond = 1e6;
    const auto started = std::chrono::steady_clock::now();
    size_t bytes = 0;
    size_t captions = 0;
    std::vector<size_t> audio(5, 0);
    for (;;) {
        const auto message = client.receive(captions < 4 ? 30000 : 3000);
        if (!message) break;
        bytes += message->payload.size() + kMessageHeaderSize;
        if (message->header.opCode == MSG_TYPE_AUDIO && message->header.index <= 4) {
            audio[message->header.index] += message->payload.size() - 1;
        } else if (message->header.opCode == MSG_TYPE_JSON) {
            ++captions;
        }
        const auto due = started + std::chrono::microseconds(static_cast<int64_t>(bytes / kBytesPerSecond * 1e6));
        std::this_thread::sleep_until(due);
    }
    EXPECT_EQ(captions, 4u);
    for (int i = 1; i <= 4; ++i) EXPECT_GT(audio[static_cast<size_t>(i)], 2000000u) << "target " << i;
    EXPECT_GT(bytes, 8000000u);
    EXPECT_EQ(daemon.process->output().find("send failure"), std::string::npos);
    EXPECT_FALSE(client.waitClosed(200));
}

TEST(DaemonFlood, ClientThatStopsReadingDoesNotDelayAnother) {
    TempDir dir;
    Emulator emulator(dir, floodScript());
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Daemon daemon(dir, daemonConfiguration(emulator.endpoint()));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();

    WireClient stalled(daemon.port, 4096);
    ASSERT_TRUE(stalled.create({{"source", "en-US"},
                                {"targets", json::array({{{"language", "de-DE"}, {"voice", "Vicki"}}})}}));
    // Real-time pacing, as a live client: a faster burst would only wait in the pipeline's
    // bounded audio buffer.
    stalled.startAudio(true, 4000);
    ASSERT_TRUE(daemon.process->waitForLine("send failure", 60000).has_value())
        << "the stalled client never failed\n" << daemon.process->output();

    WireClient reader(daemon.port);
    ASSERT_TRUE(reader.create({{"source", "en-US"}, {"idx", 3}, {"targets", json::array()}}));
    const auto started = std::chrono::steady_clock::now();
    reader.startAudio();
    auto messages = readUntil(reader, isFinal, 20000);
    reader.stopAudio();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(isFinal(messages.back()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_TRUE(stalled.waitClosed(20000));

    daemon.process->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(daemon.process->waitExit(kExitWaitMs), 0)) << daemon.process->output();
}

TEST(DaemonLifecycle, SigtermWithClientsConnectedExitsCleanly) {
    TempDir dir;
    Emulator emulator(dir);
    Daemon daemon(dir, daemonConfiguration(emulator.endpoint()));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
    WireClient streaming(daemon.port);
    WireClient idle(daemon.port);
    WireClient stuck(daemon.port);
    ASSERT_TRUE(streaming.create({{"source", "en-US"}, {"targets", json::array()}}));
    streaming.startAudio();
    ASSERT_TRUE(readUntil(streaming, isFinal).size() > 0);
    // A header that announces a payload which never comes.
    std::string header(kMessageHeaderSize, '\0');
    buildMessageHeader(reinterpret_cast<unsigned char*>(header.data()), 0, OP_PUSH_PIPELINE_PCM, 0, 100);
    ASSERT_TRUE(stuck.sendRaw(header + std::string(50, '\x22')));
    ASSERT_TRUE(idle.send(OP_NOOP));

    const auto started = std::chrono::steady_clock::now();
    daemon.process->signal(SIGTERM);
    const auto status = daemon.process->waitExit(kExitWaitMs);
    EXPECT_TRUE(exitedWith(status, 0)) << daemon.process->output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(daemon.process->hasLine("D/T1: shutting down"));
    EXPECT_TRUE(daemon.process->hasLine("D/T1: done!"));
    EXPECT_FALSE(daemon.process->hasLine("shutdown timeout"));
    EXPECT_TRUE(idle.waitClosed(1000));
    EXPECT_TRUE(stuck.waitClosed(1000));
    streaming.stopAudio();
}

TEST(DaemonLifecycle, MaxRunSecsEndsTheDaemonAfterTwoSeconds) {
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    Daemon daemon(dir, daemonConfiguration("http://127.0.0.1:9", 2));
    const auto status = daemon.process->waitExit(kExitWaitMs);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(exitedWith(status, 0)) << daemon.process->output();
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    EXPECT_TRUE(daemon.process->hasLine("I/T1: maxRunSecs of 2 reached, exiting"));
    EXPECT_TRUE(daemon.process->hasLine("D/T1: done!"));

    const auto lines = daemon.process->lines();
    ASSERT_GE(lines.size(), 6u);
    const std::string rule(81, '-');
    EXPECT_EQ(lines[0], rule);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(vqxgated \(Amazon Web Services\) version 1\.0\.0 \[[A-Z]+\] for linux_\w+)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(Build time: [A-Z][a-z]{2} [1-9][0-9]? [0-9]{4} @ [0-9]{2}:[0-9]{2}:[0-9]{2})")))
        << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(Revision: [0-9a-f]{8,}\.[0-9a-f]{8,}\.[0-9a-f]{8,})"))) << lines[4];
    EXPECT_EQ(lines[5], rule);
}

struct ConfigCase {
    const char* name;
    std::optional<std::string> content;  // nothing: no argument at all
    std::string line;                    // "%s" stands for the path
};

// Files that never load: the daemon says so in the line operators' alerts know.
TEST(DaemonLifecycle, FilesThatDoNotLoadExitWithStatusOne) {
    const std::vector<ConfigCase> cases{
        {"NoArgument", std::nullopt, "F/T1: failed to load configuration from '(no configuration file specified)'"},
        {"MissingFile", "", "F/T1: failed to load configuration from '%s.absent'"},
        {"NotJson", "{\"settings\": ", "F/T1: failed to load configuration from '%s'"},
        {"Comment", "{\"settings\": {} /* no */}", "F/T1: failed to load configuration from '%s'"},
        // Used to be read up to the NUL, so the garbage after it passed.
        {"GarbageAfterNul", R"({"settings":{"general":{"maxRunSecs":0},"networking":{"listenPort":0}}})" + "\0garbage"s,
         "F/T1: failed to load configuration from '%s'"},
        // Used to overflow the stack when the document was copied.
        {"MillionLevelsDeep", std::string(1000000, '[') + std::string(1000000, ']'),
         "F/T1: failed to load configuration from '%s'"},
        // Used to block start-up until something wrote to it.
        {"Fifo", kFifo, "F/T1: failed to load configuration from '%s'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args;
        std::string line = c.line;
        if (c.content == kFifo) {
            args.push_back(dir.path("fifo.json"));
            ASSERT_EQ(0, mkfifo(args.back().c_str(), 0600));
            line.replace(line.find("%s"), 2, args.back());
        } else if (c.content) {
            const std::string path = dir.write("config.json", *c.content);
            const bool absent = line.find("%s.absent") != std::string::npos;
            args.push_back(absent ? path + ".absent" : path);
            line.replace(line.find("%s"), absent ? 9 : 2, args.back());
        }
        Daemon daemon(args);
        EXPECT_TRUE(exitedWith(daemon.process->waitExit(kExitWaitMs), 1)) << daemon.process->output();
        EXPECT_TRUE(daemon.process->hasLine(line)) << daemon.process->output();
        EXPECT_EQ(daemon.process->lines().front(), std::string(81, '-')) << "the banner comes first";
        EXPECT_FALSE(daemon.process->hasLine("ready to accept clients"));
        if (c.content == kFifo) unlink(args.back().c_str());
    }
}

// The checker and the daemon read a file the same way: what the checker refuses, the daemon
// refuses to start with, logging the checker's own line; what it passes, the daemon runs with.
TEST(DaemonLifecycle, CheckerAndDaemonAgree) {
    TempDir dir;
    const std::string pem = dir.write("not-a-certificate.pem", "hello\n");
    using Edit = std::function<void(json&)>;
    const struct {
        const char* name;
        Edit edit;
        std::string key;  // the key of the refusing line; "" when the file passes
    } cases[] = {
        {"MaxRunSecsMissing", [](json& c) { c["settings"]["general"].erase("maxRunSecs"); }, "settings.general.maxRunSecs"},
        {"MaxRunSecsText", [](json& c) { c["settings"]["general"]["maxRunSecs"] = "2"; }, "settings.general.maxRunSecs"},
        // Used to wrap into a run of a few hundred milliseconds.
        {"MaxRunSecsBeyondTheTimer", [](json& c) { c["settings"]["general"]["maxRunSecs"] = 4294968; },
         "settings.general.maxRunSecs"},
        {"ListenPortNull", [](json& c) { c["settings"]["networking"]["listenPort"] = nullptr; },
         "settings.networking.listenPort"},
        // These two used to run on another port than the one written.
        {"ListenPortWithAFraction", [](json& c) { c["settings"]["networking"]["listenPort"] = 9595.5; },
         "settings.networking.listenPort"},
        {"ListenPortBeyond65535", [](json& c) { c["settings"]["networking"]["listenPort"] = 70000; },
         "settings.networking.listenPort"},
        {"ListenAddressAName", [](json& c) { c["settings"]["networking"]["listenAddress"] = "localhost"; },
         "settings.networking.listenAddress"},
        {"AllowedClientNotARange",
         [](json& c) { c["settings"]["networking"]["allowedClients"] = {"::1/128", "10.0.0.0/40"}; },
         "settings.networking.allowedClients[1]"},
        {"ReusePortText", [](json& c) { c["settings"]["networking"]["reusePort"] = "yes"; },
         "settings.networking.reusePort"},
        // From here on the checker used to pass what the daemon then refused or ran broken with.
        {"EventThreadsZero", [](json& c) { c["settings"]["networking"]["eventThreads"] = 0; },
         "settings.networking.eventThreads"},
        {"SendQueueTooSmall", [](json& c) { c["settings"]["networking"]["sendQueueBytes"] = 100; },
         "settings.networking.sendQueueBytes"},
        {"MetricsWithAHostName", [](json& c) { c["settings"]["metrics"]["listen"] = "localhost:9464"; },
         "settings.metrics.listen"},
        {"MetricsWithoutAPort", [](json& c) { c["settings"]["metrics"]["listen"] = "127.0.0.1"; },
         "settings.metrics.listen"},
        {"TlsWithoutKey", [](json& c) { c["settings"]["networking"]["tls"] = {{"certificate", "/c.pem"}}; },
         "settings.networking.tls.key"},
        {"TlsFilesMissing",
         [&dir](json& c) { c["settings"]["networking"]["tls"] = {{"certificate", dir.path("c.pem")}, {"key", dir.path("k.pem")}}; },
         "settings.networking.tls.certificate"},
        {"EndpointWithoutScheme", [](json& c) { c["settings"]["aws"]["endpointOverride"] = "127.0.0.1:4566"; },
         "settings.aws.endpointOverride"},
        {"RegionWithATrailingBlank", [](json& c) { c["settings"]["aws"]["authentication"]["region"] = "us-east-1 "; },
         "settings.aws.authentication.region"},
        {"CaFileMissing", [&dir](json& c) { c["settings"]["aws"]["caFile"] = dir.path("absent-ca.pem"); }, "settings.aws.caFile"},
        {"CaFileWithoutACertificate", [&pem](json& c) { c["settings"]["aws"]["caFile"] = pem; }, "settings.aws.caFile"},
        {"ProviderMisspelt", [](json& c) { c["settings"]["aws"]["authentication"]["provider"] = "chian"; },
         "settings.aws.authentication.provider"},
        {"ReplyThreadsZero", [](json& c) { c["settings"]["aws"]["replyThreads"] = 0; }, "settings.aws.replyThreads"},
        // Recognition defaults the service would refuse would fail every creation.
        {"RecognitionIdentifyWithAModel",
         [](json& c) { c["settings"]["aws"]["transcribe"]["recognition"] = {{"languages", {"en-US", "de-DE"}}, {"languageModel", "m"}}; },
         "settings.aws.transcribe.recognition.languageModel"},
        {"RecognitionStabilityUnknown",
         [](json& c) { c["settings"]["aws"]["transcribe"]["recognition"] = {{"stability", "max"}}; },
         "settings.aws.transcribe.recognition.stability"},
        // Keys the chain leaves unused are a warning: both go ahead.
        {"ChainWithKeys", [](json& c) { c["settings"]["aws"]["authentication"]["provider"] = "chain"; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json configuration = daemonConfiguration("http://127.0.0.1:9");
        c.edit(configuration);
        const std::string path = dir.write(std::string(c.name) + ".json", configuration.dump(1));
        ChildProcess checker(VQXGATED_PATH, {"--check-config", path});
        const bool passes = c.key.empty();
        EXPECT_TRUE(exitedWith(checker.waitExit(kExitWaitMs), passes ? 0 : 1)) << checker.output();
        Daemon daemon(std::vector<std::string>{path});
        if (passes) {
            EXPECT_NE(daemon.waitReady(), 0) << daemon.process->output();
            for (const std::string& line : checker.lines()) {
                if (line.find(": warning: ") != std::string::npos) {
                    EXPECT_TRUE(daemon.process->hasLine("W/T1: " + line)) << line << "\n" << daemon.process->output();
                }
            }
            daemon.process->signal(SIGTERM);
            EXPECT_TRUE(exitedWith(daemon.process->waitExit(kExitWaitMs), 0)) << daemon.process->output();
            continue;
        }
        EXPECT_TRUE(exitedWith(daemon.process->waitExit(kExitWaitMs), 1)) << daemon.process->output();
        EXPECT_FALSE(daemon.process->hasLine("ready to accept clients"));
        // Exactly one problem, on one line that names the key; the daemon logs that line.
        const std::vector<std::string> lines = checker.lines();
        ASSERT_EQ(2u, lines.size()) << checker.output();
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::regex_replace(path, std::regex(R"([.\[\]])"), R"(\$&)") +
                                                          R"((:\d+:\d+)?: )" +
                                                          std::regex_replace(c.key, std::regex(R"([.\[\]])"), R"(\$&)") +
                                                          ": .+")))
            << lines[0];
        EXPECT_EQ(path + ": 1 problem", lines[1]);
        EXPECT_TRUE(daemon.process->hasLine("F/T1: " + lines[0])) << daemon.process->output();
    }
}

TEST(DaemonCommandLine, HelpVersionAndCheckConfig) {
    TempDir dir;
    const std::string good = dir.write("good.json", daemonConfiguration("http://127.0.0.1:9").dump(2));
    json typo = daemonConfiguration("http://127.0.0.1:9");
    typo["settings"]["aws"]["authentication"]["regoin"] = typo["settings"]["aws"]["authentication"]["region"];
    typo["settings"]["aws"]["authentication"].erase("region");
    const std::string bad = dir.write("typo.json", typo.dump(2));
    const std::string broken = dir.write("broken.json", "{\n  \"settings\": {},\n}\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> patterns;  // each matches one line, in order
    };
    const std::vector<Case> cases{
        {{"--help"}, 0, {R"(usage: vqxgated CONFIG\.json .*)", R"( *vqxgated --check-config CONFIG\.json)"}},
        {{"--version"}, 0, {R"(vqxgated 1\.0\.0 \[[A-Z]+\] for linux_\w+)",
                            R"(Revision: [0-9a-f]{8}\.[0-9a-f]{8}\.[0-9a-f]{8} \(daemon src/proxy .*\))",
                            R"(Build time: .*)"}},
        {{"--check-config", good}, 0, {good + ": OK"}},
        {{"--check-config", bad}, 1,
         {bad + R"(:\d+:\d+: settings\.aws\.authentication\.region: missing .*)",
          bad + R"(:\d+:\d+: settings\.aws\.authentication\.regoin: unknown key \(did you mean region\?\))", bad + ": 2 problems"}},
        {{"--check-config", broken}, 1,
         {broken + ":3:1: syntax error while parsing object key - unexpected '}'; expected string literal", broken + ": 1 problem"}},
        {{"--check-config"}, 1, {"vqxgated: --check-config needs the configuration file to check"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        ChildProcess process(VQXGATED_PATH, c.args);
        EXPECT_TRUE(exitedWith(process.waitExit(kExitWaitMs), c.status)) << process.output();
        const auto lines = process.lines();
        ASSERT_GE(lines.size(), c.patterns.size()) << process.output();
        size_t next = 0;
        for (const auto& line : lines) {
            if (next < c.patterns.size() && std::regex_match(line, std::regex(c.patterns[next]))) ++next;
        }
        EXPECT_EQ(next, c.patterns.size()) << process.output();
        EXPECT_FALSE(process.hasLine(std::string(81, '-'))) << "no banner for the options";
        EXPECT_FALSE(process.hasLine("localaws-secret-key"));
    }
}

// The start line says where the daemon listens and which AWS it uses, without credentials;
// SIGHUP is noted and changes nothing.
TEST(DaemonLifecycle, StartLineAndSighup) {
    TempDir dir;
    json configuration = daemonConfiguration("http://user:hidden@127.0.0.1:9/base?X-Amz-Security-Token=token#f");
    configuration["settings"]["aws"]["authentication"]["region"] = "eu-central-1";
    Daemon daemon(dir, configuration);
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
    EXPECT_TRUE(daemon.process->hasLine(
        "I/T1: starting on 0.0.0.0 port 0; AWS region eu-central-1, endpoint http://127.0.0.1:9/base"))
        << daemon.process->output();

    daemon.process->signal(SIGHUP);
    EXPECT_TRUE(daemon.process->waitForLine("I/T1: SIGHUP ignored: the configuration is read only at start-up").has_value())
        << daemon.process->output();
    WireClient client(daemon.port);
    EXPECT_TRUE(client.ok() && client.send(OP_NOOP)) << "still accepting clients after SIGHUP";

    daemon.process->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(daemon.process->waitExit(kExitWaitMs), 0)) << daemon.process->output();
    for (const char* secret : {"localaws-secret-key", "hidden", "token"}) {
        EXPECT_FALSE(daemon.process->hasLine(secret)) << secret;
    }
    EXPECT_FALSE(daemon.process->hasLine("\x1b[")) << "colours with the variable set to no";
}

// A second daemon on the port of a running one waits for the port instead of sharing it.
TEST(DaemonLifecycle, SecondDaemonOnTheSamePortDoesNotShareIt) {
    TempDir dir;
    Daemon first(dir, daemonConfiguration("http://127.0.0.1:9"));
    ASSERT_NE(first.waitReady(), 0) << first.process->output();
    json sameport = daemonConfiguration("http://127.0.0.1:9");
    sameport["settings"]["networking"]["listenPort"] = first.port;
    TempDir otherDir;
    Daemon second(otherDir, sameport);
    // One error line for the episode, with the address, the port and the reason, not one a second.
    const std::string bindLine = "E/T1: error binding socket to local address 0.0.0.0 port " +
                                 std::to_string(first.port) + ": Address already in use";
    EXPECT_TRUE(second.process->waitForLine(bindLine).has_value()) << second.process->output();
    EXPECT_FALSE(second.process->waitForLine("ready to accept clients", 2500).has_value()) << second.process->output();
    size_t bindLines = 0;
    for (const std::string& line : second.process->lines()) bindLines += line.find("error binding") != std::string::npos;
    EXPECT_EQ(bindLines, 1u) << second.process->output();

    first.process->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(first.process->waitExit(kExitWaitMs), 0));
    EXPECT_TRUE(second.process->waitForLine("ready to accept clients", 5000).has_value()) << "took the port once free";
    second.process->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(second.process->waitExit(kExitWaitMs), 0)) << second.process->output();
}

}  // namespace
