// Credential sources that attack: endpoints that echo every secret they were sent, answers
// too large or too deep to hold, credentials that arrive already expired or valid until
// year 9999, and sources that never answer while the process wants to stop. Each endpoint
// is a small scripted HTTP server on 127.0.0.1 (or the emulator where it already behaves
// the way a row needs).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aws/CredentialChain.h"
#include "aws/HttpTransport.h"
#include "aws/Secrets.h"
#include "aws/StsClient.h"
#include "aws/WireLog.h"
#include "localaws/Fixture.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

namespace awswire {
namespace {

using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

const char* const kRole = "arn:aws:iam::123456789012:role/speech";

// An HTTP/1.1 server on 127.0.0.1 whose answers a test writes: handler gets the whole
// request (head and body) and returns the status and body, or nothing to stay silent until
// the server stops. Every connection carries one exchange.
class ScriptedEndpoint {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool silent = false;
    };
    using Handler = std::function<Answer(const std::string& request)>;

    explicit ScriptedEndpoint(Handler handler) : handler_(std::move(handler)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 64);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedEndpoint() {
        stopping_ = true;
        thread_.join();
        close(listener_);
    }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        std::vector<int> held;  // connections left silent, closed at the end
        while (!stopping_) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::string request = readRequest(fd);
            ++requests_;
            const Answer answer = handler_(request);
            if (answer.silent) {
                held.push_back(fd);
                continue;
            }
            const std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                                     " X\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(answer.body.size()) + "\r\n\r\n";
            sendAll(fd, head);
            sendAll(fd, answer.body);
            close(fd);
        }
        for (int fd : held) close(fd);
    }
    static std::string readRequest(int fd) {
        std::string request;
        char chunk[4096];
        size_t wanted = std::string::npos;
        while (wanted == std::string::npos || request.size() < wanted) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 2000) <= 0) break;
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            request.append(chunk, static_cast<size_t>(got));
            const size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos && wanted == std::string::npos) {
                size_t length = 0;
                for (const char* name : {"Content-Length: ", "content-length: "}) {
                    const size_t at = request.find(name);
                    if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + std::strlen(name)));
                }
                wanted = end + 4 + length;
            }
        }
        return request;
    }
    // The client may give up on a long answer; the rest is dropped.
    void sendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size() && !stopping_) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    Handler handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The value of a request's header (case as sent), "" when absent.
std::string headerOf(const std::string& request, const std::string& name) {
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}

std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string isoIn(int64_t fromNowMs) {
    const std::time_t when = static_cast<std::time_t>((nowEpochMs() + fromNowMs) / 1000);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string containerJson(const std::string& expiration) {
    return R"({"AccessKeyId":"ASIAHOSTILE","SecretAccessKey":"hostile-secret-key-1","Token":"hostile-session-token-1","Expiration":")" +
           expiration + "\"}";
}

ChainSettings settingsFor(const Env& env) {
    ChainSettings s;
    s.getenv = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.region = "us-east-1";
    return s;
}

Env baseEnv() { return {{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}}; }

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Installs a recording logger with the wire log at its most talkative for one test.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        forgetSecrets();
        previous_ = globalLogger;
        globalLogger = &log_;
        setWireLogLevel(6);
    }
    void TearDown() override {
        setWireLogLevel(0);
        globalLogger = previous_;
    }
    // Nothing logged and no text given holds any of the secrets.
    void expectNoSecret(const std::string& text, const std::vector<std::string>& secrets) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' in: " << text;
            for (const std::string& line : log_.lines())
                EXPECT_EQ(line.find(secret), std::string::npos) << "'" << secret << "' in: " << line;
        }
    }
    testsupport::RecordingLogger log_;
    testsupport::TempDir scratch_;
    ILogger* previous_ = nullptr;
};

using HostileEndpoints = LoggedTest;

// Every endpoint quotes back what it was sent: the reason the chain gives and every log
// line hold none of it, at any wire log level.
TEST_F(HostileEndpoints, EchoedSecretsNeverReachTheReasonOrTheLog) {
    localaws::Fixture emulator;
    emulator.start();
    const std::string webToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJob3N0aWxlIn0.c2lnbmVk";
    const std::string containerToken = "hostile-container-authorization-token";
    const std::string sourceSecret = "wrong-source-secret-key";
    const std::string sourceToken = "source-session-token-that-must-not-leak";

    // STS that quotes the identity token, the Authorization header and its bare signature.
    ScriptedEndpoint sts([](const std::string& request) {
        const std::string authorization = headerOf(request, "Authorization");
        const size_t signature = authorization.find("Signature=");
        const std::string bare = signature == std::string::npos ? "" : authorization.substr(signature + 10);
        const std::string body = request.substr(request.find("\r\n\r\n") + 4);
        return ScriptedEndpoint::Answer{
            403, "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>" +
                     xmlEscaped("refused " + body + " / " + authorization + " / calculated " + bare +
                                " / x-amz-security-token:" + headerOf(request, "X-Amz-Security-Token")) +
                     "</Message></Error></ErrorResponse>"};
    });
    // A container endpoint and a metadata service that quote the tokens they were sent.
    ScriptedEndpoint container([](const std::string& request) {
        return ScriptedEndpoint::Answer{200, R"({"Code":"token )" + headerOf(request, "Authorization") + R"( refused"})"};
    });
    ScriptedEndpoint imds([](const std::string& request) {
        if (request.rfind("PUT", 0) == 0) return ScriptedEndpoint::Answer{200, "hostile-imds-session-token"};
        if (request.find("security-credentials/ ") != std::string::npos) return ScriptedEndpoint::Answer{200, "role"};
        return ScriptedEndpoint::Answer{
            200, R"({"Code":"token )" + headerOf(request, "X-aws-ec2-metadata-token") + R"( refused"})"};
    });

    const std::string sourceKeys = "aws_access_key_id = " + emulator.options().accessKey +
                                   "\naws_secret_access_key = " + sourceSecret +
                                   "\naws_session_token = " + sourceToken + "\n";
    struct Row {
        const char* name;
        Env env;
        const char* reason;
    };
    const std::vector<Row> rows = {
        // The emulator's STS answers a wrong signature with the canonical request it computed.
        {"role whose source signature is refused",
         {{"AWS_ENDPOINT_URL_STS", emulator.endpoint()},
          {"AWS_CONFIG_FILE", scratch_.write("c1", "[default]\nrole_arn = " + std::string(kRole) +
                                                       "\nsource_profile = base\n[profile base]\n" + sourceKeys)}},
         "SignatureDoesNotMatch"},
        {"role whose STS quotes the request",
         {{"AWS_ENDPOINT_URL_STS", sts.url()},
          {"AWS_CONFIG_FILE", scratch_.write("c2", "[default]\nrole_arn = " + std::string(kRole) +
                                                       "\nsource_profile = base\n[profile base]\n" + sourceKeys)}},
         "InvalidIdentityToken"},
        {"web identity token quoted by STS",
         {{"AWS_ENDPOINT_URL_STS", sts.url()},
          {"AWS_WEB_IDENTITY_TOKEN_FILE", scratch_.write("jwt", webToken)},
          {"AWS_ROLE_ARN", kRole}},
         "InvalidIdentityToken"},
        {"container token quoted in Code",
         {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url("/v1/credentials")},
          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", containerToken}},
         "refused"},
        {"metadata token quoted in Code",
         {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}},
         "refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        Env env = baseEnv();
        for (const auto& [k, v] : row.env) env[k] = v;
        TimedCredentials first;
        std::string error;
        EXPECT_FALSE(resolveCredentialChain(settingsFor(env), first, error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;
        expectNoSecret(error, {webToken, containerToken, sourceSecret, sourceToken, "hostile-imds-session-token"});
        // No signature in any form either.
        EXPECT_EQ(error.find("Signature=0"), std::string::npos);
        for (size_t i = 0; i + 64 <= error.size(); ++i) {
            const std::string run = error.substr(i, 64);
            ASSERT_NE(run.find_first_not_of("0123456789abcdef"), std::string::npos) << error;
        }
    }
}

// A renewal whose source quotes the secret it holds is logged without it.
TEST_F(HostileEndpoints, ARenewalErrorLineHoldsNoSecretTheSourceQuotes) {
    ScriptedEndpoint container([](const std::string& request) {
        static std::atomic<int> served{0};
        if (served++ == 0) return ScriptedEndpoint::Answer{200, containerJson(isoIn(3000))};
        return ScriptedEndpoint::Answer{200, R"({"Code":"token )" + headerOf(request, "Authorization") + R"( refused"})"};
    });
    Env env = baseEnv();
    env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = container.url("/v1/credentials");
    env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "renewal-authorization-token";
    TimedCredentials first;
    std::string error;
    auto fetcher = resolveCredentialChain(settingsFor(env), first, error);
    ASSERT_TRUE(fetcher) << error;
    CredentialsProvider provider(std::move(fetcher), first);
    ASSERT_TRUE(log_.waitFor("could not be renewed", 10000));
    expectNoSecret("", {"renewal-authorization-token", "hostile-secret-key-1", "hostile-session-token-1"});
}

// Answers that would take the process's memory: refused with their reason, the process
// holding no more than the cap of each.
TEST_F(HostileEndpoints, OversizedAndDeeplyNestedAnswersAreRefused) {
    const std::string huge(8u << 20, '[');
    std::string deepXml;
    for (int i = 0; i < 5000; ++i) deepXml += "<a>";
    ScriptedEndpoint container([&](const std::string&) { return ScriptedEndpoint::Answer{200, huge}; });
    ScriptedEndpoint deepContainer([&](const std::string&) { return ScriptedEndpoint::Answer{200, huge.substr(0, 20000)}; });
    ScriptedEndpoint sts([&](const std::string&) { return ScriptedEndpoint::Answer{200, huge}; });
    ScriptedEndpoint deepSts([&](const std::string&) { return ScriptedEndpoint::Answer{200, deepXml}; });
    const std::string tokenFile = scratch_.write("jwt", "eyJhbGciOiJSUzI1NiJ9.e30.c2ln");
    struct Row {
        const char* name;
        Env env;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"container, 8 MB", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url("/c")}}, "more than 65536 bytes"},
        {"container, 20000 levels", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", deepContainer.url("/c")}}, "deeper than 16"},
        {"metadata, 8 MB",
         {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", container.url()}},
         "more than 65536 bytes"},
        {"STS, 8 MB",
         {{"AWS_ENDPOINT_URL_STS", sts.url()}, {"AWS_WEB_IDENTITY_TOKEN_FILE", tokenFile}, {"AWS_ROLE_ARN", kRole}},
         "larger than 65536 bytes"},
        {"STS, 5000 levels",
         {{"AWS_ENDPOINT_URL_STS", deepSts.url()}, {"AWS_WEB_IDENTITY_TOKEN_FILE", tokenFile}, {"AWS_ROLE_ARN", kRole}},
         "deeper than 16"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Env env = baseEnv();
        for (const auto& [k, v] : row.env) env[k] = v;
        TimedCredentials first;
        std::string error;
        EXPECT_FALSE(resolveCredentialChain(settingsFor(env), first, error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    // The parsers refuse the same on their own, and entity tricks in a document type.
    TimedCredentials out;
    std::string error;
    EXPECT_FALSE(parseStsCredentials("<!DOCTYPE a [<!ENTITY x \"xxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;\">]>"
                                     "<a><SecretAccessKey>&y;</SecretAccessKey></a>",
                                     out, error));
    EXPECT_NE(error.find("document type"), std::string::npos) << error;
    EXPECT_FALSE(credentialsFromJson(R"({"a":)" + std::string(17, '[') + std::string(17, ']') + "}", out, error));
    EXPECT_NE(error.find("deeper than 16"), std::string::npos) << error;
    EXPECT_TRUE(credentialsFromJson(containerJson(isoIn(3600 * 1000)), out, error)) << error;
}

// A fetcher whose answers a test sets, counting its fetches; a silent one blocks until cancelled.
class ScriptedFetcher final : public CredentialsFetcher {
public:
    explicit ScriptedFetcher(std::function<int64_t()> expiry) : expiry_(std::move(expiry)) {}
    bool fetch(TimedCredentials& out, std::string& error) override {
        ++fetches;
        if (silent) {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait(lock, [this] { return cancelled_; });
            error = "cancelled";
            return false;
        }
        out.credentials = {"ASIASCRIPTED", "scripted-secret-key", "scripted-session-token"};
        out.expiresMs = expiry_();
        return true;
    }
    std::string name() const override { return "scripted"; }
    void cancel() override {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        released_.notify_all();
    }
    std::atomic<int> fetches{0};
    std::atomic<bool> silent{false};

private:
    std::function<int64_t()> expiry_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool cancelled_ = false;
};

// Credentials that arrive expired are a failure of the source: it is asked again after
// growing pauses, whoever asks meanwhile, and one line tells of the episode.
TEST_F(LoggedTest, CredentialsArrivingExpiredAreRetriedWithGrowingPauses) {
    auto owned = std::make_unique<ScriptedFetcher>([] { return nowEpochMs() - 1000; });
    ScriptedFetcher& fetcher = *owned;
    TimedCredentials first{{"ASIAFIRST", "first-secret-key", "first-session-token"}, nowEpochMs() + 1500};
    std::vector<std::string> lines;
    std::mutex linesMutex;
    RefreshTiming timing;
    timing.retryFirstMs = 100;
    timing.retryLongestMs = 800;
    timing.errorLine = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(line);
    };
    CredentialsProvider provider(std::move(owned), first, timing);
    // Callers that find none valid keep asking, from a loop and from reply threads.
    const auto end = Clock::now() + std::chrono::seconds(4);
    Credentials out;
    std::string error;
    int refusedAtOnce = 0;
    while (Clock::now() < end) {
        if (!provider.currentWithoutWaiting(out, error)) {
            const auto asked = Clock::now();
            EXPECT_FALSE(provider.current(out, error));
            refusedAtOnce += Clock::now() - asked < std::chrono::milliseconds(50) ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Pauses of 100, 200, 400, 800, 800... ms (less up to half) after the first expiry at
    // about 0.75 s: a dozen fetches at the very most, where a storm makes thousands.
    EXPECT_GE(fetcher.fetches.load(), 3);
    EXPECT_LE(fetcher.fetches.load(), 20);
    EXPECT_GT(refusedAtOnce, 100);
    EXPECT_NE(error.find("expired at"), std::string::npos) << error;
    std::lock_guard<std::mutex> lock(linesMutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("expired at"), std::string::npos) << lines[0];
}

// An expiry in year 9999 is renewed like any other, and the provider still stops at once.
TEST_F(LoggedTest, AnExpiryFarInTheFutureIsClampedAndStopsAtOnce) {
    auto owned = std::make_unique<ScriptedFetcher>([] { return *parseIsoTime("9999-12-31T23:59:59Z"); });
    ScriptedFetcher& fetcher = *owned;
    TimedCredentials first;
    std::string error;
    ASSERT_TRUE(fetcher.fetch(first, error));
    auto provider = std::make_unique<CredentialsProvider>(std::move(owned), first);
    Credentials out;
    ASSERT_TRUE(provider->current(out, error)) << error;
    // No renewal is due, and the renewal thread sleeps instead of spinning on a wait that
    // overflowed: the whole process uses little CPU meanwhile.
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.25);
    EXPECT_EQ(fetcher.fetches.load(), 1);
    const auto started = Clock::now();
    provider.reset();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// Stopping ends a fetch under way and makes later callers fail at once.
TEST_F(LoggedTest, StoppingEndsAFetchUnderWayAndRefusesLaterCalls) {
    auto owned = std::make_unique<ScriptedFetcher>([] { return nowEpochMs() + 60000; });
    ScriptedFetcher& fetcher = *owned;
    TimedCredentials expired{{"ASIAOLD", "old-secret-key", "old-session-token"}, nowEpochMs() - 1};
    fetcher.silent = true;
    CredentialsProvider provider(std::move(owned), expired);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        Credentials out;
        std::string error;
        EXPECT_FALSE(provider.current(out, error));
        returned = true;
    });
    while (fetcher.fetches.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    provider.stop();
    caller.join();
    Credentials out;
    std::string error;
    const int fetches = fetcher.fetches.load();
    EXPECT_FALSE(provider.current(out, error));
    EXPECT_NE(error.find("stopping"), std::string::npos) << error;
    EXPECT_EQ(fetcher.fetches.load(), fetches);
}

// The first lookup, with every source silent, ends as soon as it is cancelled.
TEST_F(LoggedTest, AFirstLookupWithEverySourceSilentEndsWhenCancelled) {
    ScriptedEndpoint silent([](const std::string&) { return ScriptedEndpoint::Answer{0, "", true}; });
    Env env = baseEnv();
    env["AWS_ENDPOINT_URL_STS"] = silent.url();
    env["AWS_WEB_IDENTITY_TOKEN_FILE"] = scratch_.write("jwt", "eyJhbGciOiJSUzI1NiJ9.e30.c2ln");
    env["AWS_ROLE_ARN"] = kRole;
    env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = silent.url("/c");
    env["AWS_EC2_METADATA_DISABLED"] = "false";
    env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = silent.url();
    ChainSettings settings = settingsFor(env);
    settings.cancel = std::make_shared<FetchCancel>();
    std::thread canceller([&] {
        while (silent.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        settings.cancel->cancel();
    });
    const auto started = Clock::now();
    TimedCredentials first;
    std::string error;
    EXPECT_FALSE(resolveCredentialChain(settings, first, error));
    const auto took = Clock::now() - started;
    canceller.join();
    EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
    EXPECT_EQ(silent.requests(), 1);  // no later source was asked
    EXPECT_LT(took, std::chrono::seconds(3));  // STS alone would take 10 s
}

}  // namespace
}  // namespace awswire
