// One service silent at a time (the voice listing, the stream start, Translate, Polly, a
// companion that never answers), against the real daemon and emulator: a pipeline stuck in
// the silent call holds up no other client, whose results keep coming at their pace, and a
// SIGTERM with that call still hanging ends the daemon with status 0 within the 5 s guard.
#include "FaultHarness.h"

using namespace faults;
using testsupport::WireClient;

namespace {

using Clock = std::chrono::steady_clock;

json serviceFault(const char* service, const char* operation) {
    return {{service, {{"faults", json::array({{{"kind", "silence"}, {"operation", operation}, {"count", 100}}})}}}};
}

struct SilentRow {
    const char* name;
    json script;                // the emulator's fault script
    json create;                // the stuck client's create request (source en-GB)
    std::vector<std::string> inFlight;  // a daemon line showing that the silent call is under way
};

const json kSpeaksGerman = json::array({{{"language", "de-DE"}, {"idx", 2}}});

std::vector<SilentRow> silentRows(const Companions& companions) {
    return {
        // The voices are listed when the pipeline starts, beside its stream.
        {"VoiceListing", serviceFault("polly", "DescribeVoices"),
         {{"targets", kSpeaksGerman}}, {"PL.en-GB", "we have a pcm stream"}},
        // Streams in order: 0 the warm-up, 1 the stuck client's, 2 the healthy client's.
        {"StreamStart", {{"transcribe", {{"streams", json::array({nullptr, {{"fault", {{"kind", "silence"}}}}})}}}},
         {{"targets", json::array()}}, {"PL.en-GB", "we have a pcm stream"}},
        {"Translate", serviceFault("translate", "TranslateText"),
         {{"targets", kSpeaksGerman}}, {"PL.en-GB", "translating from [en-GB]"}},
        {"Polly", serviceFault("polly", "SynthesizeSpeech"),
         {{"targets", kSpeaksGerman}}, {"PL.en-GB", "synthesizing ["}},
        {"Companion", json::object(),
         {{"type", 1}, {"cmd", companions.hang}, {"targets", kSpeaksGerman}}, {"PL.en-GB", "sending to companion ["}},
    };
}

class SilentService : public ::testing::TestWithParam<std::string> {};

TEST_P(SilentService, OthersKeepTheirPaceAndSigtermEndsInTime) {
    // The row's script is needed to start the run, the companions only once it exists.
    const SilentRow probe = [&] {
        for (const SilentRow& row : silentRows({})) {
            if (row.name == GetParam()) return row;
        }
        return SilentRow{};
    }();
    ASSERT_TRUE(probe.name != nullptr);
    FaultRun run(probe.script);
    ASSERT_TRUE(run.start());
    SilentRow row;
    for (const SilentRow& candidate : silentRows(run.companions)) {
        if (candidate.name == GetParam()) row = candidate;
    }

    WireClient stuck(run.port());
    json create = {{"source", "en-GB"}, {"idx", 9}};
    create.update(row.create);
    ASSERT_TRUE(stuck.create(create));
    stuck.startAudio(true, 150);
    ASSERT_TRUE(run.waitForLines(row.inFlight.back(), 1, 20000)) << run.tail(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the silent call

    // The healthy client: every result, none more than a moment after the one before.
    WireClient healthy(run.port());
    ASSERT_TRUE(healthy.create({{"source", "en-US"}, {"idx", 7}, {"targets", json::array()}}));
    ASSERT_TRUE(run.startStreaming(healthy, "en-US")) << run.tail(40);
    healthy.startAudio(true, FaultRun::kHealthyFrames);
    constexpr size_t kExpected = 2 * FaultRun::kHealthyFrames * 320 / 6400;
    std::vector<Clock::time_point> arrivals;
    readUntil(healthy, [&](const testsupport::WireMessage& m) {
        if (m.index == 7) arrivals.push_back(Clock::now());
        return arrivals.size() >= kExpected;
    }, 30000);
    ASSERT_EQ(arrivals.size(), kExpected) << run.tail(40);
    Clock::duration longestGap{};
    for (size_t i = 1; i < arrivals.size(); ++i) longestGap = std::max(longestGap, arrivals[i] - arrivals[i - 1]);
    // Results come every 0.2 s of audio; one held up by the silent call would wait 6 s or more.
    EXPECT_LT(longestGap, std::chrono::milliseconds(2500));

    // The silent call is still hanging (its time-out is 6 s or more away).
    EXPECT_TRUE(run.daemonRunning());
    const auto took = run.terminate();
    ASSERT_TRUE(took.has_value()) << "no clean exit\n" << run.tail(60);
    EXPECT_LT(*took, std::chrono::seconds(5)) << run.tail(60);
    EXPECT_EQ(run.countLines({"shutdown timeout - abort!"}), 0u);
    EXPECT_EQ(run.countLines({"ERROR: loadSynVoices failed"}), 0u);  // cancelled, not failed
}

// With the standard credential chain the first creation fetches the credentials, which may
// take the network a while: it is made aside, the client's audio waits for it, and every
// client is served.
TEST(ChainCredentials, TheFirstCreationIsMadeAsideAndEveryClientIsServed) {
    testsupport::TempDir dir;
    testsupport::Emulator emulator(dir);
    json configuration = testsupport::daemonConfiguration(emulator.endpoint());
    configuration["settings"]["aws"]["authentication"] = {{"provider", "chain"}, {"region", "us-east-1"}};
    testsupport::Daemon daemon(std::make_unique<testsupport::ChildProcess>(
        VQXGATED_PATH, std::vector<std::string>{dir.write("daemon.json", configuration.dump())},
        std::vector<std::string>{"CORVEL_LOG_LEVEL=4", "CORVEL_LOG_USE_COLORS=no", "AWS_ACCESS_KEY_ID=AKIDLOCALAWS",
                                 "AWS_SECRET_ACCESS_KEY=localaws-secret-key", "AWS_SESSION_TOKEN=",
                                 "AWS_PROFILE=none", "AWS_SHARED_CREDENTIALS_FILE=/nonexistent",
                                 "AWS_CONFIG_FILE=/nonexistent", "AWS_EC2_METADATA_DISABLED=true"}));
    ASSERT_NE(emulator.port, 0);
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
    std::vector<std::unique_ptr<WireClient>> clients;
    for (const char* source : {"en-US", "en-GB"}) {
        clients.push_back(std::make_unique<WireClient>(daemon.port));
        ASSERT_TRUE(clients.back()->create({{"source", source}, {"targets", json::array()}}));
        clients.back()->startAudio(true, 60);  // sent at once: the first waits for the credentials
    }
    for (auto& client : clients) {
        EXPECT_FALSE(readUntil(*client, [](const auto& m) { return isTranscript(m, "final"); }, 20000).empty())
            << daemon.process->output();
    }
    size_t named = 0;
    for (const auto& line : daemon.process->lines()) {
        named += line.find("setupAws using aws credentials from environment") != std::string::npos ? 1 : 0;
        EXPECT_EQ(line.find("createPipeline failed"), std::string::npos) << line;
    }
    EXPECT_EQ(named, 2u);
}

// Every credential source silent (STS, the container endpoint, instance metadata: a port
// that takes connections and never answers): a client's creation waits on the first lookup,
// and a SIGTERM then still ends the daemon with status 0 within its 5 s guard.
TEST(ChainCredentials, SigtermDuringAFirstLookupWithEverySourceSilentEndsInTime) {
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 16), 0);  // never accepted: connections wait in the backlog
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    testsupport::TempDir dir;
    json configuration = testsupport::daemonConfiguration(url);
    configuration["settings"]["aws"]["authentication"] = {{"provider", "chain"}, {"region", "us-east-1"}};
    testsupport::Daemon daemon(std::make_unique<testsupport::ChildProcess>(
        VQXGATED_PATH, std::vector<std::string>{dir.write("daemon.json", configuration.dump())},
        std::vector<std::string>{"CORVEL_LOG_LEVEL=4", "CORVEL_LOG_USE_COLORS=no", "AWS_ACCESS_KEY_ID=",
                                 "AWS_SECRET_ACCESS_KEY=", "AWS_PROFILE=none", "AWS_SHARED_CREDENTIALS_FILE=/nonexistent",
                                 "AWS_CONFIG_FILE=/nonexistent", "AWS_ENDPOINT_URL_STS=" + url,
                                 "AWS_WEB_IDENTITY_TOKEN_FILE=" + dir.write("jwt", "eyJhbGciOiJSUzI1NiJ9.e30.c2ln"),
                                 "AWS_ROLE_ARN=arn:aws:iam::123456789012:role/speech",
                                 "AWS_CONTAINER_CREDENTIALS_FULL_URI=" + url + "/creds",
                                 "AWS_EC2_METADATA_DISABLED=false", "AWS_EC2_METADATA_SERVICE_ENDPOINT=" + url}));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
    WireClient client(daemon.port);
    ASSERT_TRUE(client.create({{"source", "en-US"}, {"targets", json::array()}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // well into the silent STS call
    const auto start = std::chrono::steady_clock::now();
    daemon.process->signal(SIGTERM);
    const auto status = daemon.process->waitExit(10000);
    const auto took = std::chrono::steady_clock::now() - start;
    close(silent);
    ASSERT_TRUE(status.has_value()) << daemon.process->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon.process->output();
    EXPECT_LT(took, std::chrono::seconds(5)) << daemon.process->output();
    for (const auto& line : daemon.process->lines())
        EXPECT_EQ(line.find("shutdown timeout - abort!"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Rows, SilentService,
                         ::testing::Values("VoiceListing", "StreamStart", "Translate", "Polly", "Companion"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
