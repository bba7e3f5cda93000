// Who may connect and how: the listening address (IPv4, IPv6, dual-stack), the ranges of
// allowed peers, and TLS on the connection loops: a whole session through TLS, large output
// through a slow reader, refused handshakes, a stalled handshake, each beside a healthy
// neighbour.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "DaemonTestSupport.h"
#include "proxy/ClientTls.h"
#include "support/TempDir.h"
#include "support/TlsMaterial.h"

using namespace daemontest;
using namespace testsupport;

namespace {

// Payload of every create message the tests send: a source and no targets, which is enough for the
// daemon to build a pipeline that the recorder can see.
const std::string kCreate = R"({"source":"en-US","targets":[]})";

// Probes for IPv6 loopback by binding a TCP socket to ::1 with port 0 (the zeroed address leaves
// the port to the system). A failed socket() or bind() both give false, and the socket is closed
// either way. Cases that connect from ::1 are skipped when this is false.
bool ipv6LoopbackAvailable() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A raw TCP connection from 127.0.0.1 or ::1; -1 when it cannot connect.
int connectFrom(bool ipv6, uint16_t port) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // On a refused or failed connect the descriptor is closed here, and callers see -1. The tests
    // assert on that or skip the attempt.
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Header built with flags 0 and index 0, and a length equal to the JSON text, followed by the text
// itself. The version byte is left as buildMessageHeader writes it.
std::vector<unsigned char> createMessage() {
    std::vector<unsigned char> bytes(kMessageHeaderSize);
    buildMessageHeader(bytes.data(), 0, OP_CREATE_PIPEPLINE, 0, static_cast<uint16_t>(kCreate.size()));
    bytes.insert(bytes.end(), kCreate.begin(), kCreate.end());
    return bytes;
}

// True when the peer closes fd within timeoutMs (bytes before the end are skipped).
bool closedWithin(int fd, int timeoutMs) {
    // Polls in 50 ms slices until the deadline. A poll timeout or error only starts the next
    // slice, so a close is noticed within about 50 ms of happening.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned char scratch[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        // recv returning 0 (orderly end) or -1 (for example a reset) both count as closed.
        // Positive reads are thrown away, so output the daemon wrote before closing does not end
        // the wait early.
        if (recv(fd, scratch, sizeof scratch, 0) <= 0) return true;
    }
    return false;
}

// Counts the logger lines that contain text anywhere. The bool adds 0 or 1 per line, which lets
// the tests demand that a warning appears exactly once.
size_t linesHolding(RecordingLogger& logger, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : logger.lines()) count += line.find(text) != std::string::npos;
    return count;
}

// Each range text goes through parseClientRange. A text that does not parse is recorded as a test
// failure naming it, so a typo in a case table shows up directly.
NetworkSettings withRanges(const std::string& listen, const std::vector<std::string>& ranges) {
    NetworkSettings settings;
    settings.listenAddress = listen;
    for (const std::string& text : ranges) {
        ClientRange range;
        EXPECT_TRUE(parseClientRange(text, range)) << text;
        settings.allowedClients.push_back(range);
    }
    return settings;
}

TEST(ClientSettings, AddressRangesAndTlsKeysAsTheDaemonReadsThem) {
    const struct {
        const char* networking;
        const char* badKey;  // null: accepted
    } cases[] = {
        {R"({})", nullptr},
        {R"({"listenAddress":"::","allowedClients":[]})", nullptr},
        {R"({"listenAddress":"127.0.0.1","allowedClients":["10.0.0.0/8","::1/128"]})", nullptr},
        {R"({"tls":{"certificate":"c.pem","key":"k.pem","clientCa":"ca.pem","handshakeTimeoutSecs":3}})", nullptr},
        {R"({"listenAddress":"localhost"})", "settings.networking.listenAddress"},
        {R"({"listenAddress":""})", "settings.networking.listenAddress"},
        {R"({"listenAddress":7})", "settings.networking.listenAddress"},
        {R"({"allowedClients":"10.0.0.0/8"})", "settings.networking.allowedClients"},
        {R"({"allowedClients":["10.0.0.0/8","300.0.0.0/8"]})", "settings.networking.allowedClients[1]"},
        {R"({"allowedClients":["::1/128",5]})", "settings.networking.allowedClients[1]"},
        {R"({"tls":true})", "settings.networking.tls"},
        {R"({"tls":{}})", "settings.networking.tls.certificate"},
        {R"({"tls":{"certificate":"c.pem"}})", "settings.networking.tls.key"},
        {R"({"tls":{"certificate":"c.pem","key":""}})", "settings.networking.tls.key"},
        {R"({"tls":{"certificate":"c.pem","key":"k.pem","clientCa":""}})", "settings.networking.tls.clientCa"},
        {R"({"tls":{"certificate":"c.pem","key":"k.pem","handshakeTimeoutSecs":0}})",
         "settings.networking.tls.handshakeTimeoutSecs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.networking);
        // The fragment is placed under settings.networking, the position the reader looks at, so
        // the reported keys carry that full dotted path.
        const nlohmann::json document = {{"settings", {{"networking", nlohmann::json::parse(c.networking)}}}};
        NetworkSettings settings;
        std::string badKey;
        // Both the result and the key are checked. On acceptance badKey must stay empty, which is
        // why the expected text is "" for null cases.
        EXPECT_EQ(c.badKey == nullptr, readNetworkSettings(document, settings, badKey));
        EXPECT_EQ(c.badKey == nullptr ? "" : c.badKey, badKey);
    }
    NetworkSettings settings;
    std::string badKey;
    ASSERT_TRUE(readNetworkSettings(nlohmann::json::object(), settings, badKey));
    EXPECT_EQ(settings.listenAddress, "0.0.0.0") << "all IPv4 interfaces, as before";
    EXPECT_TRUE(settings.allowedClients.empty());
    EXPECT_FALSE(settings.tlsEnabled);
    // The smallest TLS section, with only certificate and key, turns TLS on, and
    // handshakeTimeoutSecs falls back to 10.
    const nlohmann::json tls = {{"settings", {{"networking", {{"tls", {{"certificate", "c"}, {"key", "k"}}}}}}}};
    ASSERT_TRUE(readNetworkSettings(tls, settings, badKey));
    EXPECT_TRUE(settings.tlsEnabled);
    EXPECT_EQ(settings.tlsFiles.handshakeTimeoutSecs, 10);
}

struct AccessCase {
    const char* name;
    const char* listen;
    std::vector<std::string> allowed;
    bool fromIpv6;
    bool accepted;
    const char* shownAs;  // the address in the refusal line
};

// Every case starts its own daemon, so the refusal count and the pipeline numbering begin at zero
// each time.
TEST(ClientAccess, AllowedRangesDecideBeforeAnyByteIsRead) {
    const bool ipv6 = ipv6LoopbackAvailable();
    const std::vector<AccessCase> cases{
        {"NoListAllowsAll", "0.0.0.0", {}, false, true, ""},
        {"OutsideTheRange", "0.0.0.0", {"10.0.0.0/8"}, false, false, "127.0.0.1"},
        {"InTheSecondRange", "0.0.0.0", {"10.0.0.0/8", "127.0.0.0/8"}, false, true, ""},
        {"HostRange", "127.0.0.1", {"127.0.0.1"}, false, true, ""},
        {"MappedPeerMatchesIpv4Range", "::", {"127.0.0.1/32"}, false, true, ""},
        {"MappedPeerShownAsIpv4", "::", {"::1/128"}, false, false, "127.0.0.1"},
        {"MappedPeerMatchesMappedRange", "::", {"::ffff:127.0.0.0/104"}, false, true, ""},
        {"MappedPeerOutsideEveryIpv6Range", "::", {"::/0"}, false, false, "127.0.0.1"},
        {"MappedPeerInAllMappedAddresses", "::", {"::ffff:0:0/96"}, false, true, ""},
        {"Ipv6Loopback", "::", {"::1/128"}, true, true, ""},
        {"Ipv6OutsideIpv4Ranges", "::1", {"127.0.0.0/8"}, true, false, "::1"},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        // IPv6 cases are skipped, not failed, on machines where the ::1 probe failed.
        if (c.fromIpv6 && !ipv6) continue;  // no IPv6 loopback on this machine
        DaemonHarness daemon(withRanges(c.listen, c.allowed));
        ASSERT_NE(daemon.port, 0);
        const int fd = connectFrom(c.fromIpv6, daemon.port);
        ASSERT_GE(fd, 0);
        // Sent at once: a refused peer's bytes must never reach the dispatcher.
        const auto create = createMessage();
        // The send result is ignored: a refused peer may already be closed by the daemon, and only
        // the absence of a pipeline matters.
        send(fd, create.data(), create.size(), MSG_NOSIGNAL);
        // Acceptance is shown by pipeline 0 appearing, which proves the create message reached the
        // dispatcher.
        if (c.accepted) {
            EXPECT_NE(daemon.recorder.waitForPipeline(0), nullptr);
            EXPECT_FALSE(daemon.logger.contains("refusing a client"));
        } else {
            // The exact line, including its "W T1:" prefix and the address as the daemon prints
            // it, must appear. After that the socket must close, no pipeline may appear within 200
            // ms, no connect line may be logged, and only one refusal line is allowed.
            const std::string line = std::string("W T1: refusing a client from ") + c.shownAs +
                                     ": not in settings.networking.allowedClients";
            EXPECT_TRUE(daemon.logger.waitFor(line)) << line;
            EXPECT_TRUE(closedWithin(fd, 5000));
            daemon.drain();
            EXPECT_EQ(daemon.recorder.waitForPipeline(0, 200), nullptr);
            EXPECT_FALSE(daemon.logger.contains("new client connected"));
            EXPECT_EQ(linesHolding(daemon.logger, "refusing a client"), 1u);
        }
        close(fd);
    }
}

// IPv4 peers (also as they reach a dual-stack socket) lie in IPv4 ranges, and in IPv6 ranges
// only inside ::ffff:0:0/96; IPv6 peers never lie in IPv4 ranges.
TEST(ClientAccess, Ipv6RangesTakeIpv4PeersOnlyInTheMappedForm) {
    const struct {
        const char* range;
        const char* peer;
        bool inside;
    } cases[] = {
        {"::/0", "192.0.2.1", false},
        {"::/0", "::ffff:192.0.2.1", false},
        {"::/0", "2001:db8::1", true},
        {"::/96", "192.0.2.1", false},  // the old IPv4-compatible block is not IPv4
        {"::ffff:0:0/95", "192.0.2.1", false},
        {"::ffff:0:0/96", "192.0.2.1", true},
        {"::ffff:0:0/96", "::ffff:192.0.2.1", true},
        {"::ffff:0:0/96", "2001:db8::1", false},
        {"::ffff:192.0.2.0/120", "192.0.2.77", true},
        {"::ffff:192.0.2.0/120", "192.0.3.1", false},
        {"0.0.0.0/0", "192.0.2.1", true},
        {"0.0.0.0/0", "::ffff:192.0.2.1", true},
        {"0.0.0.0/0", "::1", false},
        {"192.0.2.0/24", "::ffff:192.0.2.9", true},
        {"::1/128", "::1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " " + c.peer);
        ClientRange range;
        ASSERT_TRUE(parseClientRange(c.range, range));
        IpAddress peer;
        ASSERT_TRUE(parseIpAddress(c.peer, peer));
        EXPECT_EQ(clientAllowed({range}, peer), c.inside);
    }
}

// A refused address is told once an interval; the rest of its attempts are counted and told
// when the interval is over. Addresses are told apart up to a limit, the others together.
TEST(ClientAccess, RefusalsAreToldOnceAnIntervalWithTheirCount) {
    // The arguments are an interval of 1000 time units and 2 addresses told apart. The timestamps
    // passed to refused() and due() are in those same units.
    RefusalLog log(1000, 2);
    // The first refusal from an address is told (true). The 500 that follow within its interval
    // are only counted (false).
    EXPECT_TRUE(log.refused("192.0.2.1", 0));
    for (int i = 1; i <= 500; ++i) EXPECT_FALSE(log.refused("192.0.2.1", i));
    EXPECT_TRUE(log.refused("192.0.2.2", 10));
    // At 999 no interval that began at 0 or later has run its 1000 units, so nothing is due.
    EXPECT_TRUE(log.due(999).empty());
    EXPECT_TRUE(log.refused("192.0.2.3", 20)) << "the first beyond the limit is told with its own address";
    EXPECT_FALSE(log.refused("192.0.2.4", 30)) << "and counted with the others after it";
    using Told = std::vector<std::pair<std::string, size_t>>;
    EXPECT_EQ(log.due(1000), (Told{{"192.0.2.1", 500}}));
    EXPECT_EQ(log.due(1030), (Told{{RefusalLog::kOtherAddresses, 1}})) << "192.0.2.2 had nothing more to tell";
    EXPECT_TRUE(log.refused("192.0.2.1", 1001)) << "a new interval is told at once";
    EXPECT_FALSE(log.refused("192.0.2.1", 1002));
    EXPECT_EQ(log.due(INT64_MAX), (Told{{"192.0.2.1", 1}}));
    // due() clears what it returns, so a second call at the same time has nothing.
    EXPECT_TRUE(log.due(INT64_MAX).empty());
}

// A refused peer connecting in a loop: one warning, and its other attempts in one more.
TEST(ClientAccess, APeerRefusedInALoopGetsOneWarningAndACount) {
    DaemonHarness daemon(withRanges("127.0.0.1", {"10.0.0.0/8"}));
    ASSERT_NE(daemon.port, 0);
    constexpr int kAttempts = 100;
    int refused = 0;
    for (int i = 0; i < kAttempts; ++i) {
        const int fd = connectFrom(false, daemon.port);
        // A failed connect is skipped, but refused must still equal kAttempts. So all 100 attempts
        // must connect and then be closed by the daemon.
        if (fd < 0) continue;
        refused += closedWithin(fd, 5000) ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(refused, kAttempts);
    // While the daemon runs, only the first refusal has a line. The other 99 appear only as the
    // count in the summary checked after stop().
    EXPECT_EQ(linesHolding(daemon.logger, "refusing a client"), 1u);
    EXPECT_TRUE(daemon.stop());
    EXPECT_TRUE(daemon.logger.contains("W T1: refused " + std::to_string(kAttempts - 1) +
                                       " more clients from 127.0.0.1 in 10 s: not in settings.networking.allowedClients"));
}

// Each test gets a fresh temporary folder and certificate set. SetUp asserts both, so a test body
// never runs without usable files.
class TlsConnections : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        certificates_ = std::make_unique<Certificates>(folder_.path());
        ASSERT_TRUE(certificates_->ok);
    }
    // Settings with TLS on; with clientCa, client certificates are required.
    NetworkSettings tlsSettings(bool clientCa, int handshakeTimeoutSecs = 10) {
        NetworkSettings settings;
        settings.tlsFiles.certificate = certificates_->serverCert;
        settings.tlsFiles.key = certificates_->serverKey;
        if (clientCa) settings.tlsFiles.clientCa = certificates_->ca;
        settings.tlsFiles.handshakeTimeoutSecs = handshakeTimeoutSecs;
        std::string error;
        settings.tls = ClientTls::create(settings.tlsFiles, error);
        EXPECT_NE(settings.tls, nullptr) << error;
        return settings;
    }
    // A TLS client that completes its handshake and creates pipeline n.
    std::unique_ptr<TlsClient> healthyClient(DaemonHarness& daemon, size_t n, bool withCertificate,
                                                 int receiveBuffer = 0) {
        // Without withCertificate the client trusts the CA but presents no certificate of its own.
        // receiveBuffer is handed through to TlsClient.
        auto client = withCertificate ? std::make_unique<TlsClient>(daemon.port, certificates_->ca,
                                                                         certificates_->clientCert,
                                                                         certificates_->clientKey, receiveBuffer)
                                      : std::make_unique<TlsClient>(daemon.port, certificates_->ca, "", "",
                                                                        receiveBuffer);
        // The handshake, the create message and the wait for pipeline n run in order. That way the
        // neighbour holds a live pipeline before the misbehaving clients act.
        EXPECT_TRUE(client->handshake()) << client->error;
        EXPECT_TRUE(client->write(createMessage()));
        EXPECT_NE(daemon.recorder.waitForPipeline(n), nullptr);
        daemon.drain();
        return client;
    }

    TempDir folder_;
    std::unique_ptr<Certificates> certificates_;
};

// A deterministic, varying byte pattern, so reordered, lost or repeated output makes the final
// comparison fail.
std::vector<unsigned char> pattern(size_t count) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + 17) & 0xff);
    return bytes;
}

TEST_F(TlsConnections, SessionCarriesMessagesBothWaysAndLargeOutputToASlowReader) {
    NetworkSettings settings = tlsSettings(false);
    // 32u << 20 is 33,554,432 bytes, larger than the 12 MB output plus its framing, so queue
    // limits do not limit this test.
    settings.sendQueueBytes = 32u << 20;  // the whole output waits in the queue at once
    DaemonHarness daemon(settings);
    ASSERT_NE(daemon.port, 0);
    // A small 8192-byte receive buffer on the client keeps its side of the connection from
    // absorbing the output.
    auto client = healthyClient(daemon, 0, false, 8192);
    AwsServices::IPipeline* pipeline = daemon.recorder.waitForPipeline(0);
    ASSERT_NE(pipeline, nullptr);

    // Audio in: several messages in one write, each pushed whole and in order.
    std::vector<unsigned char> audio;
    // Each message has a 641-byte payload: a leading 0 byte, then 640 copies of fill. The
    // recorder's push holds only the 640 fill bytes, as the check below expects.
    for (unsigned char fill : {1, 2, 3}) {
        std::vector<unsigned char> message(kMessageHeaderSize);
        buildMessageHeader(message.data(), 0, OP_PUSH_PIPELINE_PCM, 0, 1 + 640);
        message.push_back(0);
        message.insert(message.end(), 640, fill);
        audio.insert(audio.end(), message.begin(), message.end());
    }
    ASSERT_TRUE(client->write(audio));
    daemon.drain();
    // Waits at most 50 × 20 ms = 1 s for all three pushes before asserting.
    for (int i = 0; i < 50 && daemon.recorder.pushes().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto pushes = daemon.recorder.pushes();
    ASSERT_EQ(pushes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pushes[i].bytes, std::vector<unsigned char>(640, i + 1));

    // Output out: 12 MB, more than the socket buffers hold however large the system lets them
    // grow, so the session's writes wait for the reader and are repeated; every byte arrives
    // once, in order.
    const auto data = pattern(12 << 20);
    static_cast<FakePipeline*>(pipeline)->emit(MSG_TYPE_AUDIO, data, 4);
    // Not reading for a moment lets the daemon's socket buffer fill up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<unsigned char> joined;
    std::vector<unsigned char> header, payload;
    // The 16-bit length field keeps each message well under 12,582,912 bytes, so the output
    // arrives as many messages. Each is read header first, then exactly its length.
    while (joined.size() < data.size()) {
        ASSERT_TRUE(client->readExactly(kMessageHeaderSize, header)) << client->error;
        ASSERT_TRUE(parseMessageHeader(header.data(), header.size()));
        MessageHeader fields;
        // The header is copied into a MessageHeader, and its fields into locals, before use.
        std::memcpy(&fields, header.data(), sizeof fields);
        const uint16_t opCode = fields.opCode;  // copied out of the packed struct
        const uint16_t length = fields.length;
        ASSERT_EQ(opCode, MSG_TYPE_AUDIO);
        ASSERT_TRUE(client->readExactly(length, payload)) << client->error;
        // The first payload byte is skipped. Only the bytes after it are the emitted data.
        joined.insert(joined.end(), payload.begin() + 1, payload.end());
    }
    EXPECT_EQ(joined, data);
    // The daemon logs the negotiated protocol and peer, which here must be TLS 1.3.
    EXPECT_TRUE(daemon.logger.contains("TLSv1.3 with 127.0.0.1"));
    // TLS 1.2 is served too.
    TlsClient older(daemon.port, certificates_->ca);
    older.limitVersion(TLS1_2_VERSION);
    ASSERT_TRUE(older.handshake()) << older.error;
    EXPECT_EQ(older.version(), "TLSv1.2");
    ASSERT_TRUE(older.write(createMessage()));
    EXPECT_NE(daemon.recorder.waitForPipeline(1), nullptr);
    EXPECT_FALSE(daemon.logger.contains("send failure"));
}

// Plain speaks no TLS. NoCertificate trusts the server but offers no certificate. Stranger
// presents a certificate from another CA. DistrustsServer trusts only the stranger certificate, so
// it rejects the server's. reason is a substring of the daemon's failure line.
struct RefusedCase {
    const char* name;
    bool clientCa;                     // the daemon requires client certificates
    enum { Plain, NoCertificate, Stranger, DistrustsServer } client;
    const char* reason;                // in the daemon's one line
    int maxVersion = 0;                // the client offers nothing newer (0: any)
};

// A pipeline that pauses its connection's reading: with TLS, what the session has decrypted
// already waits as well, and every message arrives once, in order, none while paused.
TEST_F(TlsConnections, AClientHeldBackByItsPipelineLosesNothing) {
    // Set before the daemon starts and cleared before any assertion, so a failed assertion cannot
    // leave pausing on for later tests.
    gPauseEveryPushes = 64;
    DaemonHarness daemon(tlsSettings(false));
    ASSERT_NE(daemon.port, 0);
    auto client = healthyClient(daemon, 0, false);
    auto* pipeline = static_cast<FakePipeline*>(daemon.recorder.waitForPipeline(0));
    ASSERT_NE(pipeline, nullptr);
    constexpr int kFrames = 2000;
    std::vector<unsigned char> burst;
    for (int i = 0; i < kFrames; ++i) {
        // The frame is filled with the low byte of i, the payload's leading byte is set to 0, and
        // the next byte to i >> 8. The recorded push therefore begins with i's high and low byte:
        // for i = 1000, that is 0x03, 0xE8.
        std::vector<unsigned char> frame(kMessageHeaderSize + 1 + 320, static_cast<unsigned char>(i));
        buildMessageHeader(frame.data(), 0, OP_PUSH_PIPELINE_PCM, 0, 321);
        frame[kMessageHeaderSize] = 0;
        frame[kMessageHeaderSize + 1] = static_cast<unsigned char>(i >> 8);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(client->write(burst)) << client->error;
    // Waits up to 1000 × 10 ms = 10 s for all 2000 frames.
    for (int i = 0; i < 1000 && daemon.recorder.pushes().size() < kFrames; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gPauseEveryPushes = 0;
    const auto pushes = daemon.recorder.pushes();
    ASSERT_EQ(pushes.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ((pushes[i].bytes[0] << 8) | pushes[i].bytes[1], i) << "frames handled in the order sent";
    }
    EXPECT_EQ(pipeline->pushesWhilePaused.load(), 0u);
}

// A client's close_notify over TLS 1.3 ends only its audio, as a TCP half-close does: what
// its pipeline delivers afterwards still reaches it, and the connection closes once the last
// results are out. TLS 1.2 has no such half-close: the connection ends at once.
TEST_F(TlsConnections, CloseNotifyEndsTheAudioOverTls13AndTheConnectionOverTls12) {
    // Without a version limit the client negotiates TLS 1.3 and expects a half-close. Limited to
    // TLS 1.2, it expects the connection to end at once.
    const struct {
        const char* name;
        int maxVersion;  // 0: any
        bool halfClose;
    } cases[] = {{"Tls13", 0, true}, {"Tls12", TLS1_2_VERSION, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon(tlsSettings(false));
        ASSERT_NE(daemon.port, 0);
        TlsClient client(daemon.port, certificates_->ca);
        if (c.maxVersion != 0) client.limitVersion(c.maxVersion);
        ASSERT_TRUE(client.handshake()) << client.error;
        ASSERT_TRUE(client.write(createMessage()));
        auto* pipeline = static_cast<FakePipeline*>(daemon.recorder.waitForPipeline(0));
        ASSERT_NE(pipeline, nullptr);
        daemon.drain();
        // Held before the close_notify, so the pipeline is kept alive after the client's end and a
        // result can still be emitted and delivered.
        pipeline->holdLastResults = true;
        ASSERT_TRUE(client.closeNotify());
        // Over TLS 1.2 the pipeline is destroyed without its audio being ended, and the client
        // reads nothing more.
        if (!c.halfClose) {
            EXPECT_TRUE(daemon.recorder.waitForDestroyed(1));
            EXPECT_FALSE(pipeline->audioEnded.load());
            EXPECT_TRUE(client.read(64).empty());
            continue;
        }
        // eventually() re-checks the condition for up to 5000 ms.
        ASSERT_TRUE(eventually([&] { return pipeline->audioEnded.load(); }, 5000));
        // The last result, made after the client's end, arrives whole.
        pipeline->emit(MSG_TYPE_JSON, {'{', '}'}, 1);
        std::vector<unsigned char> message;
        // The header plus 3 payload bytes: one leading byte and the two characters "{}".
        ASSERT_TRUE(client.readExactly(kMessageHeaderSize + 3, message)) << client.error;
        // While the results are held, the pipeline must not be destroyed yet.
        EXPECT_EQ(daemon.recorder.destroyedCount(), 0u);
        pipeline->holdLastResults = false;
        // Releasing the hold lets the daemon send its last results and close, so the read returns
        // nothing.
        EXPECT_TRUE(client.read(64).empty()) << "closed once the last results are out";
        EXPECT_TRUE(daemon.logger.waitFor("the last results are sent"));
        EXPECT_TRUE(daemon.recorder.waitForDestroyed(1));
    }
}

// Every case gets a fresh daemon and a healthy neighbour on pipeline 0. The neighbour carries a
// client certificate when the daemon requires one.
TEST_F(TlsConnections, FailedHandshakesCloseOnlyTheirConnectionWithOneLine) {
    const std::vector<RefusedCase> cases{
        {"PlainTextClient", false, RefusedCase::Plain, "failed: "},
        {"NoClientCertificate", true, RefusedCase::NoCertificate, "peer did not return a certificate"},
        {"CertificateFromAnotherCa", true, RefusedCase::Stranger, "certificate verify failed"},
        {"ClientDistrustsTheServer", false, RefusedCase::DistrustsServer, "unknown ca"},
        // TLS 1.2 refuses within the handshake itself, where 1.3 lets the client finish first.
        {"NoClientCertificateOverTls12", true, RefusedCase::NoCertificate, "peer did not return a certificate",
         TLS1_2_VERSION},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon(tlsSettings(c.clientCa));
        ASSERT_NE(daemon.port, 0);
        auto neighbour = healthyClient(daemon, 0, c.clientCa);
        // The plain client sends a create message in clear text. The daemon must only close, which
        // the single failure line and the missing pipeline 1 confirm below.
        if (c.client == RefusedCase::Plain) {
            const int fd = connectFrom(false, daemon.port);
            const auto create = createMessage();
            send(fd, create.data(), create.size(), MSG_NOSIGNAL);
            EXPECT_TRUE(closedWithin(fd, 5000));
            close(fd);
        } else {
            // DistrustsServer takes the stranger certificate as its trust anchor, so the server's
            // certificate fails on the client's side.
            const std::string ca = c.client == RefusedCase::DistrustsServer ? certificates_->strangerCert
                                                                             : certificates_->ca;
            const bool stranger = c.client == RefusedCase::Stranger;
            TlsClient client(daemon.port, ca, stranger ? certificates_->strangerCert : "",
                                 stranger ? certificates_->strangerKey : "");
            if (c.maxVersion != 0) client.limitVersion(c.maxVersion);
            // With TLS 1.3 the client may finish first and learn of the refusal on its next read.
            if (client.handshake()) {
                client.write(createMessage());
                EXPECT_TRUE(client.read(64).empty());
            }
        }
        // The reason must appear, and exactly one handshake-failure line may be logged for the one
        // bad client.
        ASSERT_TRUE(daemon.logger.waitFor(c.reason)) << c.name;
        EXPECT_EQ(linesHolding(daemon.logger, "TLS handshake with 127.0.0.1 failed"), 1u);
        EXPECT_TRUE(daemon.logger.contains(c.reason));
        daemon.drain();
        // Only a 100 ms wait, since pipeline 1 is expected never to exist.
        EXPECT_EQ(daemon.recorder.waitForPipeline(1, 100), nullptr) << "only the neighbour's pipeline";
        // The neighbour is served as before.
        AwsServices::IPipeline* pipeline = daemon.recorder.waitForPipeline(0);
        ASSERT_NE(pipeline, nullptr);
        const std::vector<unsigned char> text{'{', '}'};
        static_cast<FakePipeline*>(pipeline)->emit(MSG_TYPE_JSON, text, 1);
        std::vector<unsigned char> header;
        EXPECT_TRUE(neighbour->readExactly(kMessageHeaderSize + 3, header)) << neighbour->error;
    }
}

TEST_F(TlsConnections, StalledHandshakeIsClosedAfterItsTimeLimit) {
    // The handshake limit is 1 s, so both stalled connections must be closed soon after.
    DaemonHarness daemon(tlsSettings(false, 1));
    ASSERT_NE(daemon.port, 0);
    // The clock starts before both connects, so the elapsed time covers each connection's full
    // limit.
    const auto start = std::chrono::steady_clock::now();
    const int silent = connectFrom(false, daemon.port);
    // Half a ClientHello record header, then nothing.
    const unsigned char partial[] = {0x16, 0x03};
    const int halfway = connectFrom(false, daemon.port);
    send(halfway, partial, sizeof partial, MSG_NOSIGNAL);
    // The neighbour completes its handshake while the two stalled connections are still open, so
    // they do not hold it up.
    auto neighbour = healthyClient(daemon, 0, false);
    EXPECT_TRUE(closedWithin(silent, 5000));
    EXPECT_TRUE(closedWithin(halfway, 5000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 0.9 rather than 1.0 allows some slack in when the clock starts and how the daemon's timer
    // fires.
    EXPECT_GE(seconds, 0.9);
    EXPECT_EQ(linesHolding(daemon.logger, "TLS handshake with 127.0.0.1 not completed within 1 s, break"), 2u);
    // The neighbour, past its handshake, keeps its connection however long it stays idle.
    AwsServices::IPipeline* pipeline = daemon.recorder.waitForPipeline(0);
    ASSERT_NE(pipeline, nullptr);
    const std::vector<unsigned char> text{'{', '}'};
    static_cast<FakePipeline*>(pipeline)->emit(MSG_TYPE_JSON, text, 1);
    std::vector<unsigned char> message;
    EXPECT_TRUE(neighbour->readExactly(kMessageHeaderSize + 3, message)) << neighbour->error;
    close(silent);
    close(halfway);
}

// Each case must make create() return null with an error naming the settings key or the library's
// reason.
TEST_F(TlsConnections, UnusableFilesAreRefusedWithTheirKeyNamed) {
    struct FileCase {
        const char* name;
        std::string certificate, key, clientCa;
        const char* problem;
    };
    const Certificates& files = *certificates_;
    const std::vector<FileCase> cases{
        {"MissingCertificate", folder_.path("absent.pem"), files.serverKey, "", "settings.networking.tls.certificate"},
        {"KeyIsACertificate", files.serverCert, files.serverCert, "", "settings.networking.tls.key"},
        {"KeyOfAnotherCertificate", files.serverCert, files.clientKey, "", "key values mismatch"},
        {"MissingClientCa", files.serverCert, files.serverKey, folder_.path("absent-ca.pem"),
         "settings.networking.tls.clientCa"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fields in order: certificate, key, clientCa, then a handshake timeout of 10.
        TlsFiles tls{c.certificate, c.key, c.clientCa, 10};
        std::string error;
        EXPECT_EQ(ClientTls::create(tls, error), nullptr);
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;
        // "PRIVATE KEY" is PEM marker text, so its absence shows that no file contents were copied
        // into the error.
        EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << "never the key itself";
    }
}

}  // namespace
