// Faults from the service, from clients and from companion commands, against the real
// daemon and emulator. Every row runs through one check: the daemon survives, a healthy
// client streaming alongside gets every one of its results, the affected pipeline heals
// where it should, and the daemon's descriptors, threads and child processes come back to
// where they were before the fault.
#include <cstring>
#include <random>

#include "FaultHarness.h"
#include "support/TempDir.h"
#include "support/TlsMaterial.h"

using namespace faults;
using testsupport::WireClient;

namespace {

// Streams in the emulator's order: 0 the warm-up, 1 the healthy client, 2 the affected one.
json streamFault(const json& fault) {
    // The two nulls stand in the places of the warm-up and healthy streams, so only the third
    // stream entry, the affected client's, carries the fault script.
    return {{"transcribe", {{"streams", json::array({nullptr, nullptr, {{"fault", fault}}})}}}};
}
// Every 20 ms frame of the affected stream completes a one-word phrase: far more output
// than a client that reads nothing can buffer.
json floodAffectedStream() {
    // With 320 bytes per word and a one-entry phrase list, every 320-byte frame ends a word and so
    // a whole phrase, each of which yields a transcript the client must be sent.
    json flood = {{"phrases", json::array({"flood"})}, {"bytesPerWord", 320}};
    return {{"transcribe", {{"streams", json::array({nullptr, nullptr, flood})}}}};
}
// Wraps one fault in a one-element "faults" list under the named service key, e.g.
// {"polly":{"faults":[fault]}}.
json serviceFaults(const char* service, const json& fault) { return {{service, {{"faults", json::array({fault})}}}}; }

// At 20 ms per frame, 150 frames give the affected client three seconds of audio.
constexpr int kAffectedFrames = 150;

// The affected client: en-GB, so its pipeline's log lines are told apart by their tag.
std::unique_ptr<WireClient> affectedClient(FaultRun& run, const json& extra = json::object()) {
    // update overwrites top-level keys, so an extra that holds "targets" replaces this empty list
    // and an extra "type" or "cmd" is added beside it.
    json create = {{"source", "en-GB"}, {"idx", 9}, {"targets", json::array()}};
    create.update(extra);
    auto client = std::make_unique<WireClient>(run.port());
    // EXPECT rather than ASSERT because this function returns a value; a failed create is recorded
    // and the client is still handed back.
    EXPECT_TRUE(client->create(create));
    EXPECT_TRUE(run.startStreaming(*client, "en-GB")) << run.tail(40);
    // Starts sending the affected client's 150 frames.
    client->startAudio(true, kAffectedFrames);
    return client;
}

// Counts the log lines of the en-GB pipeline's stream starts; the first start counts as one, so a
// single restart makes the count two.
size_t restarts(FaultRun& run) { return run.countLines({"PL.en-GB", "(re)starting stream transcription"}); }

// A final transcript arrives; with mustRestart, only after the stream was started again.
void expectFinal(FaultRun& run, WireClient& client, bool mustRestart) {
    // readUntil stops at the first final transcript or after 30 s, so the last message seen is the
    // final only when one came in time.
    const auto seen = readUntil(client, [](const auto& m) { return isTranscript(m, "final"); }, 30000);
    ASSERT_FALSE(seen.empty()) << run.tail(60);
    EXPECT_TRUE(isTranscript(seen.back(), "final")) << run.tail(60);
    EXPECT_NE(seen.back().data.find("\"languageCode\":\"en-GB\""), std::string::npos);
    // Two or more starts: the first one and at least one more after the fault.
    if (mustRestart) {
        EXPECT_GE(restarts(run), 2u) << run.tail(60);
    }
}

// Stream faults the next push heals: a new call, then transcripts again.
auto heals = [](FaultRun& run) {
    // Heals: the final must arrive and the stream must have been started again.
    auto client = affectedClient(run);
    expectFinal(run, *client, true);
};
// A refusal the service will repeat: no restart, no transcript, the connection stays up.
auto staysDown = [](FaultRun& run) {
    auto client = affectedClient(run);
    // The handler logs the refusal as non-retryable at least once.
    EXPECT_TRUE(run.waitForLines("_transcribeResponseHandler non-retryable outcome", 1)) << run.tail(40);
    // A predicate that accepts anything returns on the first message, so an empty result means not
    // one message came within 2 s.
    EXPECT_TRUE(readUntil(*client, [](const auto&) { return true; }, 2000).empty());
    // Still exactly one start: the pipeline did not try again.
    EXPECT_EQ(restarts(run), 1u);
    // The connection must still be open 200 ms later; the refusal does not close it.
    EXPECT_FALSE(client->waitClosed(200));
};
// Transcripts come late or never; the pipeline can still be destroyed promptly.
auto slow = [](FaultRun& run) {
    // With a 3000 ms delay the final still comes within expectFinal's 30 s; no restart is
    // required.
    auto client = affectedClient(run);
    expectFinal(run, *client, false);
};
auto silent = [](FaultRun& run) {
    auto client = affectedClient(run);
    // Nothing at all arrives within 3 s from the silent endpoint.
    EXPECT_TRUE(readUntil(*client, [](const auto&) { return true; }, 3000).empty());
    // The end count is taken before hanging up, so the wait below looks for exactly one more ended
    // connection.
    const size_t ended = run.countLines({"clientThread ended for"});
    const auto closed = std::chrono::steady_clock::now();
    client->hangUp();
    EXPECT_TRUE(run.waitForLines("clientThread ended for", ended + 1));
    // The connection must end within 5 s of the close, even though its stream never answered.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
};

// Translate or Polly fails for one request: the failure is logged, and the call is tried
// again at once (or, after a time-out, the target of that result is skipped); the caption
// (and audio) comes again.
void expectReplyHeals(FaultRun& run, bool wantAudio) {
    // One de-DE target with index 2; wantAudio picks whether the Polly path or only the Translate
    // path is exercised.
    auto client = affectedClient(
        run, {{"targets", json::array({{{"language", "de-DE"}, {"idx", 2}, {"wantAudio", wantAudio}, {"voice", "Vicki"}}})}});
    // Up to 30 s for the daemon to log the failed call for de-DE.
    EXPECT_TRUE(run.waitForLines(wantAudio ? "polly SynthesizeSpeech failed for de-DE" : "translate TranslateText failed for de-DE",
                                 1, 30000))
        << run.tail(60);
    // Then up to 40 s for an audio message, or a caption, on the target; the long limit leaves
    // room for the time-out rows, such as the 15 s Polly delay.
    const auto seen = readUntil(
        *client, [&](const auto& m) { return wantAudio ? m.type == MSG_TYPE_AUDIO : isCaption(m); }, 40000);
    ASSERT_FALSE(seen.empty()) << run.tail(60);
    // Index 2 is the target's idx, so the message that arrived belongs to the de-DE target.
    EXPECT_EQ(seen.back().index, 2) << run.tail(60);
    EXPECT_EQ(seen.back().type, wantAudio ? MSG_TYPE_AUDIO : MSG_TYPE_JSON) << run.tail(60);
}
auto translateHeals = [](FaultRun& run) { expectReplyHeals(run, false); };
auto pollyHeals = [](FaultRun& run) { expectReplyHeals(run, true); };

// ---- clients ----
void expectClosedBy(FaultRun& run, const std::function<void(WireClient&)>& send) {
    // The daemon must close the connection within 10 s of what send wrote.
    WireClient client(run.port());
    send(client);
    EXPECT_TRUE(client.waitClosed(10000)) << run.tail(20);
}

// Builds a raw header carrying the opCode and the payload's length, with the other header fields
// left zero, then appends the payload.
std::string messageBytes(uint16_t opCode, const std::string& payload) {
    std::string bytes(kMessageHeaderSize, '\0');
    buildMessageHeader(reinterpret_cast<unsigned char*>(bytes.data()), 0, opCode, 0,
                       static_cast<uint16_t>(payload.size()));
    return bytes + payload;
}

auto randomBytes = [](FaultRun& run) {
    // A fixed seed makes the noise the same on every run, so a failure can be reproduced.
    std::mt19937 generator(20240611);
    for (int round = 0; round < 20; ++round) {
        std::string noise(4096, '\0');
        for (char& c : noise) c = static_cast<char>(generator());
        // Even rounds put the expected version in the first byte, so the daemon reads further into
        // the noise; odd rounds are likely turned away at the version check.
        if (round % 2 == 0) noise[0] = static_cast<char>(kMessageVersion);  // past the version check
        WireClient client(run.port());
        client.sendRaw(noise);
        client.hangUp();
    }
    // After the noise, the daemon must still accept a connection and close one that speaks HTTP.
    expectClosedBy(run, [](WireClient& c) { c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
};
auto wrongVersion = [](FaultRun& run) {
    // A header with version 2; the daemon must close and log the version it rejected.
    expectClosedBy(run, [](WireClient& c) { c.send(OP_NOOP, "", 0, 2); });
    EXPECT_TRUE(run.waitForLines("invalid header version 2", 1));
};
auto truncatedThenClose = [](FaultRun& run) {
    WireClient client(run.port());
    // Only the first 20 bytes of a create message, then a close; the daemon logs a failed read
    // instead of acting on a partial message.
    client.sendRaw(messageBytes(OP_CREATE_PIPEPLINE, R"({"source":"en-GB","targets":[]})").substr(0, 20));
    client.hangUp();
    EXPECT_TRUE(run.waitForLines("readSocketMessage failed", 1));
};
auto payloadNeverComes = [](FaultRun& run) {
    WireClient client(run.port());
    // A full header promising 1000 payload bytes, but only 10 of them sent.
    client.sendRaw(messageBytes(OP_PUSH_PIPELINE_PCM, std::string(1000, '\x01')).substr(0, kMessageHeaderSize + 10));
    EXPECT_FALSE(client.waitClosed(1500)) << "a slow sender is not a failure";
    client.hangUp();
};
auto stopsReading = [](FaultRun& run) {
    // The client passes 4096 when it connects, and startAudio below is called with false where the
    // other tests pass true.
    WireClient client(run.port(), 4096);
    ASSERT_TRUE(client.create({{"source", "en-GB"},
                               {"targets", json::array({{{"language", "de-DE"}, {"voice", "Vicki"}}})}}));
    ASSERT_TRUE(run.startStreaming(client, "en-GB"));
    // 4000 frames against the flooding script, each frame producing output; the daemon must log a
    // send failure within 60 s and then close.
    client.startAudio(false, 4000);
    EXPECT_TRUE(run.waitForLines("send failure", 1, 60000)) << "the stalled client never failed";
    EXPECT_TRUE(client.waitClosed(20000));
};
auto thousandConnections = [](FaultRun& run) {
    const size_t endedBefore = run.countLines({"clientThread ended for"});
    const size_t runningBefore = run.countLines({"clientThread running for"});
    std::vector<std::unique_ptr<WireClient>> clients;
    const auto opening = std::chrono::steady_clock::now();
    // Opens 1000 connections one after another, all held open at once.
    for (int i = 0; i < 1000; ++i) clients.push_back(std::make_unique<WireClient>(run.port()));
    // A burst larger than the listen queue must not wait for the peers' SYN retransmissions.
    EXPECT_LT(std::chrono::steady_clock::now() - opening, std::chrono::seconds(30));
    size_t connected = 0;
    // Every one of them must have connected.
    for (auto& c : clients) connected += c->ok() ? 1 : 0;
    EXPECT_EQ(connected, 1000u);
    // Each served connection logs one running line, counted past the lines already there.
    EXPECT_TRUE(run.waitForLines("clientThread running for", runningBefore + connected, 30000))
        << run.countLines({"clientThread running for"}) - runningBefore << " connections served";
    // Destroying the clients closes all the sockets; each connection must log its end within 60 s.
    clients.clear();
    EXPECT_TRUE(run.waitForLines("clientThread ended for", endedBefore + connected, 60000))
        << run.countLines({"clientThread ended for"}) - endedBefore << " ended";
};
auto createDestroyChurn = [](FaultRun& run) {
    // 4 connections times 2500 pairs: 10000 creates must be handled in all.
    constexpr int kConnections = 4;
    constexpr int kPairs = 2500;
    const size_t createsBefore = run.countLines({"handle_OP_CREATE_PIPEPLINE"});
    // A create immediately followed by a destroy, as raw bytes with no wait for replies.
    const std::string pair = messageBytes(OP_CREATE_PIPEPLINE, R"({"source":"en-GB","targets":[]})") +
                             messageBytes(OP_DESTROY_PIPEPLINE, "");
    std::string batch;
    // 100 pairs per write; the sender loop below writes the batch 25 times to reach 2500 pairs.
    for (int i = 0; i < 100; ++i) batch += pair;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int c = 0; c < kConnections; ++c) clients.push_back(std::make_unique<WireClient>(run.port()));
    std::vector<std::thread> senders;
    for (auto& client : clients) {
        // Each thread writes to its own connection; the vector is not changed while the threads
        // run, so the captured reference stays valid.
        senders.emplace_back([&client, &batch] {
            for (int sent = 0; sent < kPairs; sent += 100) client->sendRaw(batch);
        });
    }
    // All writes finish before the daemon's progress is counted.
    for (auto& sender : senders) sender.join();
    // A closing connection drops the creates still queued, so the clients stay until all ran.
    EXPECT_TRUE(eventually(
        [&] { return run.countLines({"handle_OP_CREATE_PIPEPLINE"}) - createsBefore >= kConnections * kPairs; },
        120000))
        << run.countLines({"handle_OP_CREATE_PIPEPLINE"}) - createsBefore << " creates handled";
    // No create may fail under the churn.
    EXPECT_EQ(run.countLines({"createPipeline failed"}), 0u);
    // waitClosed with 10 ms returning false means the daemon left the connection open.
    for (auto& client : clients) EXPECT_FALSE(client->waitClosed(10)) << "a churning connection was closed";
};
// Closes while the reply step runs; the connection must end promptly anyway.
void closeAndExpectPromptEnd(FaultRun& run, WireClient& client) {
    // The end count is taken before hanging up, so the wait looks for exactly one more.
    const size_t ended = run.countLines({"clientThread ended for"});
    const auto closed = std::chrono::steady_clock::now();
    client.hangUp();
    EXPECT_TRUE(run.waitForLines("clientThread ended for", ended + 1, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5)) << run.tail(30);
}
auto disconnectDuringSynthesis = [](FaultRun& run) {
    auto client = affectedClient(
        run, {{"targets", json::array({{{"language", "de-DE"}, {"idx", 2}, {"voice", "Vicki"}}})}});
    // The first caption shows the pipeline is running; with Polly delayed 30 s in this row,
    // synthesis is still under way when the client hangs up.
    ASSERT_FALSE(readUntil(*client, isCaption, 20000).empty()) << run.tail(40);
    closeAndExpectPromptEnd(run, *client);
};

// ---- companions ----
json companionCreate(const std::string& command) {
    // A companion-command pipeline with one fr-FR target at index 3 and no audio.
    return {{"type", 1}, {"cmd", command}, {"targets", json::array({{{"language", "fr-FR"}, {"idx", 3}, {"wantAudio", false}}})}};
}
// The companion fails for every result: no caption, the transcripts go on, nothing stays behind.
void expectCompanionFails(FaultRun& run, const std::string& command) {
    auto client = affectedClient(run, companionCreate(command));
    // At least two failed results logged within 40 s.
    EXPECT_TRUE(run.waitForLines("failed to translate or chat", 2, 40000)) << run.tail(40);
    size_t finals = 0;
    // The predicate counts finals and stops at the second, so transcripts keep flowing despite the
    // failing companion.
    const auto seen = readUntil(*client, [&](const auto& m) { return isTranscript(m, "final") && ++finals == 2; }, 20000);
    EXPECT_EQ(finals, 2u);
    // None of the messages read may be a caption.
    for (const auto& m : seen) EXPECT_FALSE(isCaption(m)) << m.data.substr(0, 200);
}
auto companionHangsThenDisconnect = [](FaultRun& run) {
    auto client = affectedClient(run, companionCreate(run.companions.hang));
    // Waits until a companion process exists before closing.
    ASSERT_TRUE(eventually([&] { return !run.companionPids().empty(); }, 20000)) << run.tail(40);
    closeAndExpectPromptEnd(run, *client);
    // Every companion process must be gone within 3 s after the connection ended.
    for (pid_t pid : run.companionPids()) EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, 3000));
};
auto companionHangsThenDestroy = [](FaultRun& run) {
    auto client = affectedClient(run, companionCreate(run.companions.hang));
    ASSERT_TRUE(eventually([&] { return !run.companionPids().empty(); }, 20000)) << run.tail(40);
    // Audio stops before the destroy, so only the destroy is timed.
    client->stopAudio();
    const auto destroyed = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->send(OP_DESTROY_PIPEPLINE));
    // Each companion must exit within 5 s, and the whole wait must stay under 5 s.
    for (pid_t pid : run.companionPids()) EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - destroyed, std::chrono::seconds(5));
    // The connection lives on and takes a new pipeline.
    ASSERT_TRUE(client->create({{"source", "en-GB"}, {"targets", json::array()}}));
    ASSERT_TRUE(run.startStreaming(*client, "en-GB"));
    client->startAudio(true, 60);
    expectFinal(run, *client, false);
};
auto companionCrashes = [](FaultRun& run) { expectCompanionFails(run, run.companions.crash); };
auto companionGarbage = [](FaultRun& run) { expectCompanionFails(run, run.companions.garbage); };
auto companionMegabytesOfGarbage = [](FaultRun& run) { expectCompanionFails(run, run.companions.megabytesOfGarbage); };
auto companionMegabyteReply = [](FaultRun& run) {
    auto client = affectedClient(run, companionCreate(run.companions.megabyteReply));
    // The caption is cut into messages of at most 32768 data bytes; together they are one document.
    std::string caption;
    // Collects the data of JSON messages at index 3, the companion target; the size check comes
    // first, so the parse is only tried once more than a million bytes have arrived.
    readUntil(*client, [&](const auto& m) {
        if (m.type == MSG_TYPE_JSON && m.index == 3) caption += m.data;
        return caption.size() > 1000000 && json::accept(caption);
    }, 40000);
    ASSERT_TRUE(json::accept(caption)) << caption.size() << " bytes\n" << run.tail(20);
    // The reassembled caption's text must be exactly one million 'y' characters.
    EXPECT_EQ(json::parse(caption).at("text").get<std::string>(), std::string(1000000, 'y'));
};
auto companionForksDetached = [](FaultRun& run) {
    auto client = affectedClient(run, companionCreate(run.companions.forksDetached));
    // The caption still arrives although the companion left a detached child behind.
    const auto seen = readUntil(*client, isCaption, 30000);
    ASSERT_FALSE(seen.empty()) << run.tail(40);
    // The caption text is the companion's "forked" reply.
    EXPECT_NE(seen.back().data.find("\"text\":\"forked\""), std::string::npos);
    client->hangUp();
};
auto companionForksHoldingOutput = [](FaultRun& run) {
    auto client = affectedClient(run, companionCreate(run.companions.forksHoldingOutput));
    // Waits for the companion to run before closing, so the child holding its output is in place.
    ASSERT_TRUE(eventually([&] { return !run.companionPids().empty(); }, 20000)) << run.tail(40);
    closeAndExpectPromptEnd(run, *client);
};

// One test row: name becomes the test's name, script configures the emulator, fault runs the
// scenario, and transcribe, when set, goes into the daemon's settings.
struct FaultRow {
    const char* name;
    json script;
    std::function<void(FaultRun&)> fault;
    json transcribe = nullptr;  // the daemon's settings.aws.transcribe
};

std::vector<FaultRow> rows() {
    // Each exception row throws the named exception after 5 stream events.
    auto exception = [](const char* type) { return streamFault({{"kind", "exception"}, {"exception", type}, {"afterEvents", 5}}); };
    // Refusals at start with 400 or 403 stay down; 500 and 503 at start, like the mid-stream
    // faults, must heal.
    return {
        {"BadRequestMidStream", exception("BadRequestException"), heals},
        {"LimitExceededMidStream", exception("LimitExceededException"), heals},
        {"InternalFailureMidStream", exception("InternalFailureException"), heals},
        {"ConflictMidStream", exception("ConflictException"), heals},
        {"ServiceUnavailableMidStream", exception("ServiceUnavailableException"), heals},
        {"DroppedConnection", streamFault({{"kind", "drop"}, {"afterEvents", 5}}), heals},
        {"StreamReset", streamFault({{"kind", "reset"}, {"afterEvents", 5}}), heals},
        {"Goaway", streamFault({{"kind", "goaway"}, {"afterEvents", 5}}), heals},
        {"Http500AtStart", streamFault({{"kind", "status"}, {"status", 500}}), heals},
        {"Http503AtStart", streamFault({{"kind", "status"}, {"status", 503}, {"exception", "ServiceUnavailableException"}}), heals},
        {"Http400AtStart", streamFault({{"kind", "status"}, {"status", 400}, {"exception", "BadRequestException"}}), staysDown},
        {"Http403AtStart", streamFault({{"kind", "status"}, {"status", 403}, {"exception", "AccessDeniedException"}}), staysDown},
        {"Throttled", streamFault({{"kind", "throttle"}}), heals},
        {"SlowEndpoint", streamFault({{"kind", "delay"}, {"delayMs", 3000}}), slow},
        {"SilentEndpoint", streamFault({{"kind", "silence"}}), silent},
        // Given up after the response time-out and started again: the first frames went
        // to the silent stream, the rest come back as transcripts.
        {"SilentEndpointRestarted", streamFault({{"kind", "silence"}}), heals, {{"responseTimeoutSecs", 1}}},
        {"TranslateError", serviceFaults("translate", {{"kind", "status"}, {"status", 500}, {"operation", "TranslateText"}}), translateHeals},
        {"TranslateThrottled", serviceFaults("translate", {{"kind", "throttle"}, {"operation", "TranslateText"}}), translateHeals},
        {"TranslateDropped", serviceFaults("translate", {{"kind", "drop"}, {"operation", "TranslateText"}}), translateHeals},
        {"TranslateTimeout", serviceFaults("translate", {{"kind", "silence"}, {"operation", "TranslateText"}}), translateHeals},
        {"PollyError", serviceFaults("polly", {{"kind", "status"}, {"status", 500}, {"operation", "SynthesizeSpeech"}}), pollyHeals},
        {"PollyThrottled", serviceFaults("polly", {{"kind", "throttle"}, {"operation", "SynthesizeSpeech"}}), pollyHeals},
        {"PollyDropped", serviceFaults("polly", {{"kind", "drop"}, {"operation", "SynthesizeSpeech"}}), pollyHeals},
        {"PollyTimeout", serviceFaults("polly", {{"kind", "delay"}, {"delayMs", 15000}, {"operation", "SynthesizeSpeech"}}), pollyHeals},
        {"ClientRandomBytes", json::object(), randomBytes},
        {"ClientWrongVersion", json::object(), wrongVersion},
        {"ClientTruncatedThenClose", json::object(), truncatedThenClose},
        {"ClientPayloadNeverComes", json::object(), payloadNeverComes},
        {"ClientStopsReading", floodAffectedStream(), stopsReading},
        {"ClientThousandConnections", json::object(), thousandConnections},
        {"ClientCreateDestroyChurn", json::object(), createDestroyChurn},
        {"DisconnectDuringSynthesis", serviceFaults("polly", {{"kind", "delay"}, {"delayMs", 30000}, {"operation", "SynthesizeSpeech"}}), disconnectDuringSynthesis},
        {"CompanionHangsThenDisconnect", json::object(), companionHangsThenDisconnect},
        {"CompanionHangsThenDestroy", json::object(), companionHangsThenDestroy},
        {"CompanionCrashes", json::object(), companionCrashes},
        {"CompanionPrintsGarbage", json::object(), companionGarbage},
        {"CompanionPrintsMegabytesOfGarbage", json::object(), companionMegabytesOfGarbage},
        {"CompanionMegabyteReply", json::object(), companionMegabyteReply},
        {"CompanionForksDetachedChild", json::object(), companionForksDetached},
        {"CompanionForksChildHoldingOutput", json::object(), companionForksHoldingOutput},
    };
}

// Lets GoogleTest print a row by its name instead of its bytes.
void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

class Fault : public ::testing::TestWithParam<FaultRow> {};

// Order: start, healthy client, fault, then checks that the daemon lives and the healthy client
// got every result.
TEST_P(Fault, DaemonSurvivesOthersUnaffectedResourcesReturn) {
    const FaultRow& row = GetParam();
    FaultRun run(row.script, row.transcribe);
    ASSERT_TRUE(run.start());
    auto healthy = run.startHealthy();
    row.fault(run);
    EXPECT_TRUE(run.daemonRunning()) << run.tail(80);
    run.expectHealthyComplete(*healthy);
    // The healthy client is released first, so the recovery check runs with no client of the test
    // still connected.
    healthy.reset();
    run.expectRecoveredAndStops();
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Rows, Fault, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

// A client that shuts down its sending side after its last audio still reads: its pipeline
// sends what it holds, ends the stream, and the last results (the final of the phrase under
// way among them) with their captions arrive before the daemon closes the connection.
TEST(HalfClose, LastResultsArriveBeforeTheConnectionCloses) {
    // An empty script: no fault, only the default emulator behaviour.
    FaultRun run(json::object());
    ASSERT_TRUE(run.start());
    WireClient client(run.port());
    // en-US with index 7 and one de-DE target at index 3 without audio.
    ASSERT_TRUE(client.create({{"source", "en-US"},
                               {"idx", 7},
                               {"targets", json::array({{{"language", "de-DE"}, {"idx", 3}, {"wantAudio", false}}})}}));
    // Three words at once: a whole phrase and the first word of the next.
    const std::string frame(320, '\x11');
    // 30 frames of 320 bytes.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(client.pushPcm(frame));
    // SHUT_WR closes only the client's sending side: the daemon reads end-of-input but can still
    // write the last results.
    ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
    std::vector<std::string> finals;
    size_t captions = 0;
    // Reads until two finals and two captions arrived, or 20 s.
    readUntil(
        client,
        [&](const auto& m) {
            if (isTranscript(m, "final")) finals.push_back(m.data);
            if (isCaption(m)) ++captions;
            return finals.size() == 2 && captions == 2;
        },
        20000);
    ASSERT_EQ(finals.size(), 2u) << run.tail(40);
    // The first final is the whole phrase, the second the single word that had started.
    EXPECT_NE(finals[0].find("\" hello world\""), std::string::npos) << finals[0];
    EXPECT_NE(finals[1].find("\" hello\""), std::string::npos) << finals[1];
    EXPECT_EQ(captions, 2u);
    // Once the last results are out, the daemon closes within 5 s.
    EXPECT_TRUE(client.waitClosed(5000)) << "the connection ends once the last results are out\n" << run.tail(20);
    EXPECT_TRUE(run.waitForLines("the last results are sent", 1));
    run.expectRecoveredAndStops();
}

// The same raw message bytes, copied into the byte vector the TLS client writes.
std::vector<unsigned char> tlsMessage(uint16_t opCode, const std::string& payload) {
    const std::string bytes = messageBytes(opCode, payload);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// The next result message over TLS, or nothing at the end of the stream or after the
// client's 5 s limit.
std::optional<testsupport::WireMessage> readTlsResult(testsupport::TlsClient& client) {
    std::vector<unsigned char> header;
    std::vector<unsigned char> payload;
    // A header that fails parseMessageHeader ends reading as well as a short read does.
    if (!client.readExactly(kMessageHeaderSize, header) || !parseMessageHeader(header.data(), header.size()))
        return std::nullopt;
    MessageHeader fields;
    // The fields are copied out of the validated bytes into a MessageHeader.
    std::memcpy(&fields, header.data(), sizeof fields);
    const uint16_t type = fields.opCode;  // copied out of the packed struct
    const uint16_t index = fields.index;
    // fields.length gives the payload size to read next.
    if (!client.readExactly(fields.length, payload)) return std::nullopt;
    size_t textLength = 0;
    // splitTextPrefixed yields the prefix length; the message data starts one byte past it, which
    // the construction below skips.
    if (!splitTextPrefixed(payload.data(), payload.size(), &textLength)) return std::nullopt;
    return testsupport::WireMessage{type, index, std::string(payload.begin() + static_cast<std::ptrdiff_t>(textLength) + 1,
                                                           payload.end())};
}

// The same over TLS 1.3, whose close_notify closes only the client's sending side: the last
// results arrive, then the daemon's own close_notify.
TEST(HalfClose, OverTlsTheCloseNotifyIsTheEndOfTheAudio) {
    // Generates the test's certificates in the temporary folder.
    testsupport::TempDir dir;
    testsupport::Certificates pki(dir.path(""));
    ASSERT_TRUE(pki.ok);
    for (const std::string& file : pki.files()) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        // Each file is written again under its bare file name inside the folder.
        dir.write(file.substr(file.rfind('/') + 1), text.str());  // removed with the folder
    }
    testsupport::Emulator emulator(dir);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    json configuration = testsupport::daemonConfiguration(emulator.endpoint());
    // Turns on TLS in the daemon with the generated server certificate and key.
    configuration["settings"]["networking"]["tls"] = {{"certificate", pki.serverCert}, {"key", pki.serverKey}};
    testsupport::Daemon daemon(dir, configuration);
    // A zero port means the daemon never became ready.
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();

    testsupport::TlsClient client(daemon.port, pki.ca);
    ASSERT_TRUE(client.handshake()) << client.error;
    // Only TLS 1.3 is accepted here, since the test relies on close_notify ending only the
    // client's side.
    ASSERT_EQ(client.version(), "TLSv1.3");
    const json create = {{"source", "en-US"},
                         {"idx", 7},
                         {"targets", json::array({{{"language", "de-DE"}, {"idx", 3}, {"wantAudio", false}}})}};
    ASSERT_TRUE(client.write(tlsMessage(OP_CREATE_PIPEPLINE, create.dump())));
    // Three words at once: a whole phrase and the first word of the next.
    std::vector<unsigned char> audio;
    for (int i = 0; i < 30; ++i) {
        // Each payload is one zero byte followed by a 320-byte frame, 30 frames in all.
        const auto frame = tlsMessage(OP_PUSH_PIPELINE_PCM, std::string(1, '\0') + std::string(320, '\x11'));
        audio.insert(audio.end(), frame.begin(), frame.end());
    }
    // All the audio goes out in a single write.
    ASSERT_TRUE(client.write(audio));
    ASSERT_TRUE(client.closeNotify());
    std::vector<std::string> finals;
    size_t captions = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until two finals and two captions, the 20 s deadline, or a read that returns nothing.
    while ((finals.size() < 2 || captions < 2) && std::chrono::steady_clock::now() < deadline) {
        const auto message = readTlsResult(client);
        if (!message) break;
        if (isTranscript(*message, "final")) finals.push_back(message->data);
        if (isCaption(*message)) ++captions;
    }
    ASSERT_EQ(finals.size(), 2u) << client.error << "\n" << daemon.process->output();
    EXPECT_NE(finals[0].find("\" hello world\""), std::string::npos) << finals[0];
    EXPECT_NE(finals[1].find("\" hello\""), std::string::npos) << finals[1];
    EXPECT_EQ(captions, 2u);
    // The next read must find the end of the stream: the daemon closed after the last results.
    EXPECT_FALSE(readTlsResult(client).has_value()) << "the connection ends once the last results are out";
    EXPECT_TRUE(daemon.process->waitForLine("the last results are sent", 5000).has_value()) << daemon.process->output();
    // SIGTERM must lead to a clean exit with status 0 within 10 s.
    daemon.process->signal(SIGTERM);
    const auto status = daemon.process->waitExit(10000);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon.process->output();
}

}  // namespace
