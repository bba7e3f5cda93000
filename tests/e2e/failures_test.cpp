// Failures a user can see, against the real vqxgated, localaws and vqxclient: for each row
// the daemon's one error line, the client's error message (with "wantErrors"), what still
// arrives afterwards, and no secret or session token in any output: the daemon's standard
// output and error, and every message a client receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToneClip.h"
#include "support/ServerProcesses.h"
#include "support/WireClient.h"

using namespace testsupport;
using e2e::writeClip;
using nlohmann::json;

namespace {

constexpr const char* kWrongSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYWRONGSECRET";
constexpr const char* kSessionToken = "IQoJb3JpZ2luX2VjEXAMPLE/SESSION+TOKEN==";

json serviceFault(const char* service, const json& fault) { return {{service, {{"faults", json::array({fault})}}}}; }

struct FailureRow {
    const char* name;
    json script;          // the emulator's
    bool wrongSecret;     // the daemon signs with a wrong secret key and a session token
    json target;          // the pipeline's one target
    const char* service;  // the client's error message
    const char* error;
    bool retrying;
    const char* line;     // the daemon's error line (level, tag and text)
    const char* after;    // what still arrives: "caption", "audio" or "" for nothing
    const char* source = "en-US";
    json settings = json::object();  // merged into the daemon's settings.aws
    int finals = 0;  // final transcripts awaited: a failure of every result must still be one line
};

std::vector<FailureRow> rows() {
    const json german = {{"language", "de-DE"}, {"idx", 1}, {"voice", "Vicki"}};
    const json germanText = {{"language", "de-DE"}, {"idx", 1}, {"wantAudio", false}};
    return {
        {"BadTarget", json::object(), false, {{"language", "zz-ZZ"}, {"idx", 1}}, "translate",
         "UnsupportedLanguagePairException", false,
         "E/PL.en-US: translate TranslateText failed for zz-ZZ: UnsupportedLanguagePairException (HTTP 400): ", "",
         "en-US", json::object(), 3},
        {"WrongSecretKey", json::object(), true, german, "polly", "InvalidSignatureException", false,
         "E/PL.en-US: polly DescribeVoices failed: InvalidSignatureException (HTTP 403): The request signature", ""},
        {"DescribeVoicesRefused",
         serviceFault("polly", {{"kind", "status"}, {"status", 403}, {"exception", "AccessDeniedException"},
                                {"operation", "DescribeVoices"}}),
         false, german, "polly", "AccessDeniedException", false,
         "E/PL.en-US: polly DescribeVoices failed: AccessDeniedException (HTTP 403): ", ""},
        {"TranslateThrottledOnce", serviceFault("translate", {{"kind", "throttle"}, {"operation", "TranslateText"}}),
         false, germanText, "translate", "TooManyRequestsException", true,
         "E/PL.en-US: translate TranslateText failed for de-DE: TooManyRequestsException (HTTP 429): ", "caption"},
        // Translate's API reference: "An internal server error occurred. Retry your request."
        {"TranslateInternalErrorOnce",
         serviceFault("translate", {{"kind", "status"}, {"status", 500}, {"exception", "InternalServerException"},
                                    {"operation", "TranslateText"}, {"count", 1}}),
         false, germanText, "translate", "InternalServerException", true,
         "E/PL.en-US: translate TranslateText failed for de-DE: InternalServerException (HTTP 500): ", "caption"},
        {"PollyThrottledOnce", serviceFault("polly", {{"kind", "throttle"}, {"operation", "SynthesizeSpeech"}}), false,
         german, "polly", "ThrottlingException", true,
         "E/PL.en-US: polly SynthesizeSpeech failed for de-DE: ThrottlingException (HTTP 429): ", "audio"},
        // Spoken with the default voice all the same; told once for the target, not per result.
        {"UnknownVoice", json::object(), false, {{"language", "de-DE"}, {"idx", 1}, {"voice", "Nobody"}}, "polly",
         "UnknownVoice", false, "W/PL.en-US: requested target voice 'Nobody' for de-DE cannot be found", "audio", "en-US",
         json::object(), 3},
        // Translate has the language, Polly no voice for it: captions, no audio, one line.
        {"NoVoiceForTheLanguage", json::object(), false, {{"language", "sw"}, {"idx", 1}}, "polly", "NoVoice", false,
         "E/PL.en-US: polly SynthesizeSpeech failed for sw: NoVoice: ", "", "en-US", json::object(), 3},
    };
}

json configurationFor(const Emulator& emulator, bool wrongSecret, const json& settings = json::object()) {
    json configuration = daemonConfiguration(emulator.endpoint());
    configuration["settings"]["aws"].merge_patch(settings);
    if (wrongSecret) {
        configuration["settings"]["aws"]["authentication"]["secretKey"] = kWrongSecret;
        configuration["settings"]["aws"]["authentication"]["sessionToken"] = kSessionToken;
    }
    return configuration;
}

// Everything the daemon wrote and the client received, for the search for secrets.
void expectNoSecret(const std::string& text) {
    for (const std::string secret : {kWrongSecret, kSessionToken, "localaws-secret-key"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked:\n" << text;
    }
    EXPECT_EQ(text.find("Signature="), std::string::npos) << text;
}

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class Failure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(Failure, IsLoggedOnceAndReachesTheClientWithoutSecrets) {
    const FailureRow& row = GetParam();
    TempDir dir;
    Emulator emulator(dir, row.script);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Daemon daemon(dir, configurationFor(emulator, row.wrongSecret, row.settings));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();

    WireClient client(daemon.port);
    ASSERT_TRUE(client.create({{"source", row.source}, {"idx", 5}, {"wantErrors", true}, {"targets", json::array({row.target})}}));
    client.startAudio(true, 400);
    std::vector<WireMessage> received;
    std::optional<json> report;
    bool afterArrived = std::string(row.after).empty();
    int finals = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !(report && afterArrived && finals >= row.finals)) {
        auto message = client.receiveResult(500);
        if (!message) continue;
        received.push_back(*message);
        if (message->type == MSG_TYPE_AUDIO) {
            afterArrived = afterArrived || (report && std::string(row.after) == "audio");
            continue;
        }
        const json parsed = json::parse(message->data, nullptr, false);
        // Other services may report too (a wrong key refuses every call): the row's is awaited.
        if (parsed.value("type", "") == "error" && parsed.value("service", "") == row.service && !report) {
            report = parsed;
            EXPECT_EQ(message->index, 5);
            EXPECT_EQ(message->data, parsed.dump()) << "compact, keys in order";
        } else if (parsed.value("subtype", "") == "caption" && report) {
            afterArrived = afterArrived || std::string(row.after) == "caption";
        } else if (parsed.value("subtype", "") == "transcription" && message->data.find("\"final\"") != std::string::npos) {
            ++finals;
        }
    }
    EXPECT_GE(finals, row.finals);
    client.stopAudio();
    ASSERT_TRUE(report.has_value()) << daemon.process->output();
    EXPECT_EQ(report->at("service"), row.service);
    EXPECT_EQ(report->at("error"), row.error);
    EXPECT_EQ(report->at("retrying"), row.retrying);
    EXPECT_FALSE(report->at("message").get<std::string>().empty());
    EXPECT_TRUE(afterArrived) << "no " << row.after << " after the failure\n" << daemon.process->output();
    // The log is written by the logger's own thread: the line may reach the pipe after the
    // client's message.
    EXPECT_TRUE(daemon.process->waitForLine(row.line, 10000).has_value()) << daemon.process->output();
    client.hangUp();

    daemon.process->signal(SIGTERM);
    daemon.process->waitExit(10000);
    std::string everything = daemon.process->output();
    for (const WireMessage& message : received)
        if (message.type == MSG_TYPE_JSON) everything += message.data + "\n";
    expectNoSecret(everything);
    // A refused signature's message goes on with the canonical request and the string to
    // sign: only its first sentence reaches the log and the client.
    for (const char* dump : {"Canonical String", "String-to-Sign", "x-amz-security-token"}) {
        EXPECT_EQ(everything.find(dump), std::string::npos) << dump << " in\n" << everything;
    }
    EXPECT_EQ(report->at("message").get<std::string>().find('\n'), std::string::npos);
    // One line for the failure, however often it recurs (no line per frame or result).
    size_t lines = 0;
    for (const std::string& line : daemon.process->lines()) lines += line.find(row.line) != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1u) << daemon.process->output();
    // The user's words (the transcript, and the captions made of it) only at debug level.
    for (const std::string& line : daemon.process->lines()) {
        const size_t header = line.find("] ");
        if (header == std::string::npos || header + 3 >= line.size() || line[header + 3] != '/') continue;
        if (line[header + 2] != 'D') {
            EXPECT_EQ(line.find("hello world"), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Failure, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

// A failure of the transcription stream itself: a stream start that is never answered.
std::vector<FailureRow> streamRows() {
    const json germanText = {{"language", "de-DE"}, {"idx", 1}, {"wantAudio", false}};
    return {
        {"SilentEndpoint", {{"transcribe", {{"streams", json::array({{{"fault", {{"kind", "silence"}}}}})}}}}, false,
         germanText, "transcribe", "RequestTimeout", true, "E/PL.en-US: transcribe StartStreamTranscription failed: ",
         "caption", "en-US", {{"transcribe", {{"responseTimeoutSecs", 1}}}}},
    };
}

INSTANTIATE_TEST_SUITE_P(StreamRows, Failure, ::testing::ValuesIn(streamRows()),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

// A refused creation: one line that says why, and for a client that asked for errors one
// error message before the connection closes; a client that did not ask gets the close alone.
// A source language Transcribe has no code for is refused here, instead of streams that each
// fail on an empty language code.
TEST(CreationFailure, IsOneLineAndToldOnlyToAClientThatAsked) {
    const struct {
        const char* name;
        json create;
        const char* error;  // the client's error message; nullptr: none
        const char* line;
    } rows[] = {
        {"UnknownSourceLanguage", {{"source", "xx-XX"}, {"idx", 3}, {"wantErrors", true}, {"targets", json::array()}},
         "UnknownSourceLanguage",
         "E/T1: createPipeline exception: unknown source language 'xx-XX': not a Transcribe Streaming language code"},
        {"UnknownSourceLanguageNotAsked", {{"source", "xx-XX"}, {"targets", json::array()}}, nullptr,
         "E/T1: createPipeline exception: unknown source language 'xx-XX'"},
        {"TargetWithoutLanguage", {{"source", "en-US"}, {"idx", 3}, {"wantErrors", true}, {"targets", {{{"idx", 1}}}}},
         "InvalidRequest", "E/T1: createPipeline exception: [json.exception.out_of_range.403] key 'language' not found"},
        {"NoTargets", {{"source", "en-US"}, {"idx", 3}, {"wantErrors", true}}, "InvalidRequest",
         "E/T1: createPipeline exception: [json.exception.out_of_range.403] key 'targets' not found"},
    };
    TempDir dir;
    Emulator emulator(dir);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Daemon daemon(dir, configurationFor(emulator, false));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = daemon.process->lines().size();
        WireClient client(daemon.port);
        ASSERT_TRUE(client.create(row.create));
        std::vector<WireMessage> received;
        while (auto message = client.receiveResult(5000)) received.push_back(*message);
        EXPECT_TRUE(client.waitClosed(10000)) << "a refused create closes the connection";
        if (row.error == nullptr) {
            EXPECT_TRUE(received.empty());
        } else {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].index, 3);
            const json told = json::parse(received[0].data);
            EXPECT_EQ(told.value("type", ""), "error");
            EXPECT_EQ(told.value("service", ""), "pipeline");
            EXPECT_EQ(told.value("error", ""), row.error);
            EXPECT_EQ(told.value("retrying", true), false);
            // The client reads the reason the operator reads.
            const std::string reason = std::string(row.line).substr(std::strlen("E/T1: createPipeline exception: "));
            EXPECT_NE(told.value("message", "").find(reason), std::string::npos) << told.dump();
        }
        // The log is written by its own thread: this row's lines end with the closing line.
        std::vector<std::string> exceptions;
        bool closing = false;
        for (int i = 0; i < 400 && !closing; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const std::vector<std::string> lines = daemon.process->lines();
            exceptions.clear();
            for (size_t at = before; at < lines.size(); ++at) {
                if (lines[at].find("createPipeline exception") != std::string::npos) exceptions.push_back(lines[at]);
                closing = closing || lines[at].find("createPipeline failed - closing socket") != std::string::npos;
            }
        }
        ASSERT_TRUE(closing) << daemon.process->output();
        ASSERT_EQ(exceptions.size(), 1u) << daemon.process->output();
        EXPECT_NE(exceptions[0].find(row.line), std::string::npos) << exceptions[0];
    }
    daemon.process->signal(SIGTERM);
    daemon.process->waitExit(10000);
    EXPECT_FALSE(daemon.process->hasLine("StartStreamTranscription")) << "nothing reached Transcribe";
}

// ---- vqxclient ----

struct ClientRun {
    std::optional<int> status;
    std::string output;
};

ClientRun runClient(TempDir& dir, uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--port", std::to_string(port), "--linger", "3", "--out-prefix", dir.path("out-")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(writeClip(dir));
    ChildProcess client(VQXCLIENT_PATH, args);
    ClientRun run;
    run.status = client.waitExit(60000);
    run.output = client.output();
    return run;
}

TEST(Vqxclient, PrintsErrorsAndFailsASessionWithoutTranscripts) {
    TempDir dir;
    Emulator emulator(dir);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Daemon healthy(dir, configurationFor(emulator, false));
    ASSERT_NE(healthy.waitReady(), 0) << healthy.process->output();
    const ClientRun good = runClient(dir, healthy.port, {"--target", "de-DE,audio=no"});
    ASSERT_TRUE(good.status.has_value()) << good.output;
    EXPECT_TRUE(WIFEXITED(*good.status) && WEXITSTATUS(*good.status) == 0) << good.output;
    EXPECT_NE(good.output.find("[transcript] en-US: hello world"), std::string::npos) << good.output;
    EXPECT_EQ(good.output.find("error: "), std::string::npos) << good.output;

    // A target that gets nothing of what it asked for fails the run, even with transcripts.
    const ClientRun partial = runClient(dir, healthy.port, {"--target", "de-DE,audio=no", "--target", "zz-ZZ,audio=no"});
    ASSERT_TRUE(partial.status.has_value()) << partial.output;
    EXPECT_TRUE(WIFEXITED(*partial.status) && WEXITSTATUS(*partial.status) == 1) << partial.output;
    EXPECT_NE(partial.output.find("[transcript] en-US: hello world"), std::string::npos) << partial.output;
    EXPECT_NE(partial.output.find("error: translate: UnsupportedLanguagePairException: "), std::string::npos)
        << partial.output;
    EXPECT_NE(partial.output.find("vqxclient: target zz-ZZ (idx 2) got no caption"), std::string::npos) << partial.output;
    EXPECT_EQ(partial.output.find("target de-DE"), std::string::npos) << partial.output;

    // A refused creation is told before the close, and fails the run.
    const ClientRun refusedCreate = runClient(dir, healthy.port, {"--source", "xx-XX", "--target", "de-DE"});
    ASSERT_TRUE(refusedCreate.status.has_value()) << refusedCreate.output;
    EXPECT_TRUE(WIFEXITED(*refusedCreate.status) && WEXITSTATUS(*refusedCreate.status) == 1) << refusedCreate.output;
    EXPECT_NE(refusedCreate.output.find("error: pipeline: UnknownSourceLanguage: unknown source language 'xx-XX'"),
              std::string::npos)
        << refusedCreate.output;

    TempDir other;
    Daemon refused(other, configurationFor(emulator, true));
    ASSERT_NE(refused.waitReady(), 0) << refused.process->output();
    const ClientRun bad = runClient(other, refused.port, {"--target", "de-DE"});
    ASSERT_TRUE(bad.status.has_value()) << bad.output;
    EXPECT_TRUE(WIFEXITED(*bad.status) && WEXITSTATUS(*bad.status) == 1) << bad.output;
    EXPECT_NE(bad.output.find("error: polly: InvalidSignatureException: The request signature"), std::string::npos)
        << bad.output;
    EXPECT_NE(bad.output.find("without a final transcript"), std::string::npos) << bad.output;
    expectNoSecret(bad.output);
    // One line per failure: no request dump after the first sentence.
    size_t pollyLines = 0;
    std::istringstream lines(bad.output);
    for (std::string line; std::getline(lines, line);) pollyLines += line.rfind("error: polly: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(pollyLines, 1u) << bad.output;
    EXPECT_EQ(bad.output.find("Canonical"), std::string::npos) << bad.output;
}

// The create request vqxclient sends with the given options: the payload of its first
// message to a listener that then hangs up.
std::string createSentBy(TempDir& dir, const std::vector<std::string>& options) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return "";
    }
    std::vector<std::string> args{"--port", std::to_string(ntohs(address.sin_port)), "--linger", "0"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(writeClip(dir));
    ChildProcess client(VQXCLIENT_PATH, args);
    std::string payload;
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 10000) == 1) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        MessageBuffer* buffer = getPooledBuffer();
        const timeval timeout{10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (MessageHeader* header = readSocketMessage(connection, buffer); header && header->opCode == OP_CREATE_PIPEPLINE)
            payload.assign(reinterpret_cast<const char*>(buffer->data + kMessageHeaderSize), buffer->length - kMessageHeaderSize);
        releasePooledBuffer(buffer);
        close(connection);
    }
    close(listener);
    client.waitExit(10000);
    return payload;
}

TEST(Vqxclient, RecognitionOptionsFillTheRecognitionMember) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        json recognition;  // null: the request has no recognition member
    } rows[] = {
        {"None", {}, nullptr},
        {"VocabularyAndModel",
         {"--stability", "medium", "--vocabulary", "products", "--vocabulary-filter", "rude",
          "--vocabulary-filter-method", "mask", "--language-model", "calls"},
         {{"stability", "medium"}, {"vocabulary", "products"}, {"vocabularyFilter", "rude"},
          {"vocabularyFilterMethod", "mask"}, {"languageModel", "calls"}}},
        {"Identification",
         {"--languages", "en-US,de-DE", "--preferred-language", "de-DE", "--speakers"},
         {{"languages", {"en-US", "de-DE"}}, {"preferredLanguage", "de-DE"}, {"speakerLabels", true}}},
        {"MultipleLanguages", {"--multiple-languages", "--languages", "en-US,de-DE,fr-FR"},
         {{"languages", {"en-US", "de-DE", "fr-FR"}}, {"multipleLanguages", true}}},
        {"PersonalData", {"--personal-data", "redact", "--personal-data-types", "NAME,SSN"},
         {{"personalData", "redact"}, {"personalDataTypes", {"NAME", "SSN"}}}},
        // Combinations are the daemon's to refuse, with its reason: sent as given.
        {"CombinationLeftToTheDaemon", {"--languages", "en-US", "--language-model", "calls"},
         {{"languages", {"en-US"}}, {"languageModel", "calls"}}},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> options{"--target", "de-DE"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        const std::string sent = createSentBy(dir, options);
        json expected = json::parse(
            R"({"cmd":"","idx":0,"source":"en-US","targets":[{"idx":1,"language":"de-DE","voice":"","wantAudio":true,"wantText":true}],"type":0,"wantErrors":true,"wantText":true})");
        if (!row.recognition.is_null()) expected["recognition"] = row.recognition;
        // Without options, byte for byte the request of a client that knows no recognition.
        EXPECT_EQ(sent, expected.dump());
    }
}

TEST(Vqxclient, BadRecognitionValuesAreUsageErrors) {
    const struct {
        std::vector<std::string> options;
        const char* line;
    } rows[] = {
        {{"--stability", "fast"}, "vqxclient: bad value 'fast' for --stability (low|medium|high)"},
        {{"--vocabulary-filter-method", "hide"}, "vqxclient: bad value 'hide' for --vocabulary-filter-method (remove|mask|tag)"},
        {{"--personal-data", "show"}, "vqxclient: bad value 'show' for --personal-data (identify|redact)"},
        {{"--languages", "en-US,,de-DE"}, "vqxclient: bad list 'en-US,,de-DE' for --languages"},
        {{"--personal-data-types", "NAME,"}, "vqxclient: bad list 'NAME,' for --personal-data-types"},
        {{"--vocabulary", ""}, "vqxclient: --vocabulary needs a name"},
        {{"--preferred-language"}, "vqxclient: --preferred-language needs a value"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args{"--port", "1"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        if (row.options.size() > 1) args.push_back("clip.wav");
        ChildProcess client(VQXCLIENT_PATH, args);
        const std::optional<int> status = client.waitExit(10000);
        ASSERT_TRUE(status.has_value()) << row.line;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << client.output();
        EXPECT_TRUE(client.hasLine(row.line)) << client.output();
    }
    ChildProcess help(VQXCLIENT_PATH, {"--help"});
    EXPECT_EQ(help.waitExit(10000), 0) << help.output();
    for (const char* option : {"--stability", "--vocabulary-filter-method", "--language-model", "--languages",
                               "--preferred-language", "--multiple-languages", "--speakers", "--personal-data-types"})
        EXPECT_TRUE(help.hasLine(option)) << option;
}

// Identified language, speaker runs, stable parts and personal data as the client prints them.
TEST(Vqxclient, PrintsWhatRecognitionAdds) {
    TempDir dir;
    const json script = {{"transcribe",
                          {{"phrases",
                            {{{"text", "hello big world"},
                              {"speakers", {"0", "1", "1"}},
                              {"language", "de-DE"},
                              {"entities", {{{"type", "NAME"}, {"text", "world"}}}}}}}}}};
    Emulator emulator(dir, script);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Daemon daemon(dir, configurationFor(emulator, false));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
    const ClientRun run = runClient(dir, daemon.port,
                                    {"--languages", "en-US,de-DE", "--speakers", "--stability", "high", "--personal-data",
                                     "identify", "--target", "fr-FR,audio=no"});
    ASSERT_TRUE(run.status.has_value()) << run.output;
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.output;
    for (const std::string line :
         {"[partial   ] de-DE (identified): |hello\n  speaker 0: hello\n",
          "[partial   ] de-DE (identified): hello| big\n  speaker 0: hello\n  speaker 1: big\n",
          "[transcript] de-DE (identified): hello big world\n  speaker 0: hello\n  speaker 1: big world\n"
          "  personal data: NAME \"world\"\n",
          "[caption]    fr-FR (idx 1) from de-DE: "}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\nin\n" << run.output;
    }
    // Partials carry an empty list of personal data, which prints nothing.
    EXPECT_EQ(run.output.find("  personal data: \n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("error: "), std::string::npos) << run.output;

    // A combination the service would refuse: the daemon's reason, and the run fails.
    const ClientRun refused = runClient(dir, daemon.port, {"--languages", "en-US", "--target", "fr-FR"});
    ASSERT_TRUE(refused.status.has_value()) << refused.output;
    EXPECT_TRUE(WIFEXITED(*refused.status) && WEXITSTATUS(*refused.status) == 1) << refused.output;
    EXPECT_NE(refused.output.find("error: pipeline: InvalidRecognition: recognition.languages: "), std::string::npos)
        << refused.output;
}

TEST(Vqxclient, HelpAndVersion) {
    ChildProcess help(VQXCLIENT_PATH, {"--help"});
    EXPECT_EQ(help.waitExit(10000), 0) << help.output();
    EXPECT_TRUE(help.hasLine("--version")) << help.output();
    ChildProcess version(VQXCLIENT_PATH, {"--version"});
    EXPECT_EQ(version.waitExit(10000), 0) << version.output();
    const std::vector<std::string> lines = version.lines();
    ASSERT_EQ(lines.size(), 1u) << version.output();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(vqxclient \d+\.\d+\.\d+)"))) << lines[0];
}

}  // namespace
