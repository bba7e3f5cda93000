// The credential provider chain against the local emulator: each provider as a row (keys
// from the environment or the shared files, a role assumed through STS, web identity, the
// container endpoint, IMDSv2), which provider wins when several are set, the emulator's
// acceptance of issued credentials until they expire, renewal before expiry under a running
// stream, and a failed renewal that keeps the old credentials with one error line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WireTestSupport.h"
#include "aws/CredentialChain.h"
#include "aws/HttpTransport.h"
#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "aws/StsClient.h"
#include "localaws/Fixture.h"
#include "support/StreamLoop.h"
#include "support/TempDir.h"

namespace awswire {
namespace {

using Env = std::map<std::string, std::string>;

const char* const kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ0ZXN0In0.c2lnbmF0dXJl";
const char* const kRole = "arn:aws:iam::123456789012:role/speech";

class CredentialsTest : public ::testing::Test {
public:  // the rows' lambdas reach the fixture through a reference
    static localaws::FixtureOptions options() {
        localaws::FixtureOptions o;
        o.issuedTtlSeconds = 900;
        return o;
    }
    void SetUp() override { fixture_.start(); }

    ChainSettings settings(const Env& env) const {
        ChainSettings s;
        s.getenv = [env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        s.region = "us-east-1";
        s.containerHost = fixture_.endpoint();
        return s;
    }
    // The variables every row shares: no home folder to fall back on, STS and IMDS on the emulator.
    Env base() const {
        return {{"HOME", "/nonexistent"},
                {"AWS_ENDPOINT_URL_STS", fixture_.endpoint()},
                {"AWS_EC2_METADATA_DISABLED", "true"}};
    }
    ClientConfiguration config(std::shared_ptr<CredentialsSource> source) const {
        ClientConfiguration c;
        c.region = "us-east-1";
        c.endpointOverride = fixture_.endpoint();
        c.credentialsSource = std::move(source);
        return c;
    }
    // A Translate call signed with the source's credentials.
    Outcome<TranslateTextResult> translateWith(std::shared_ptr<CredentialsSource> source) {
        auto client = wireClientFactory()->createTranslate(Credentials{}, config(std::move(source)));
        return client->translateText({"hello", "en", "de"});
    }
    std::string keyLine() const {
        return "aws_access_key_id = " + fixture_.options().accessKey +
               "\naws_secret_access_key = " + fixture_.options().secretKey + "\n";
    }

    localaws::Fixture fixture_{options()};
    testsupport::TempDir scratch_;
};

struct ProviderRow {
    const char* name;
    std::function<Env(CredentialsTest&)> env;
    std::string provider;  // the name the chain reports
    const char* requests;  // the emulator operation it must have used, "" for none
};

class ChainRows : public CredentialsTest {
protected:
    void check(const ProviderRow& row) {
        SCOPED_TRACE(row.name);
        Env env = base();
        for (const auto& [k, v] : row.env(*this)) env[k] = v;
        TimedCredentials first;
        std::string error;
        auto fetcher = resolveCredentialChain(settings(env), first, error);
        ASSERT_TRUE(fetcher) << error;
        EXPECT_EQ(fetcher->name(), row.provider);
        if (*row.requests) {
            EXPECT_GE(fixture_.requestCount(row.requests), 1u);
        }
        auto provider = std::make_shared<CredentialsProvider>(std::move(fetcher), first);
        auto outcome = translateWith(provider);
        EXPECT_TRUE(outcome.isSuccess()) << outcome.getError().toString();
    }
};

TEST_F(ChainRows, EachProviderYieldsCredentialsTheServicesAccept) {
    const std::vector<ProviderRow> rows = {
        {"environment",
         [](CredentialsTest& t) {
             return Env{{"AWS_ACCESS_KEY_ID", t.fixture_.options().accessKey},
                        {"AWS_SECRET_ACCESS_KEY", t.fixture_.options().secretKey}};
         },
         "environment", ""},
        {"credentials file, named profile",
         [](CredentialsTest& t) {
             return Env{{"AWS_SHARED_CREDENTIALS_FILE",
                         t.scratch_.write("credentials", "[default]\naws_access_key_id = WRONG\naws_secret_access_key = x\n"
                                                         "[dev]\n" + t.keyLine())},
                        {"AWS_PROFILE", "dev"}};
         },
         "shared files profile dev", ""},
        {"config file role with source_profile",
         [](CredentialsTest& t) {
             return Env{{"AWS_CONFIG_FILE",
                         t.scratch_.write("config", "[profile speech]\nrole_arn = " + std::string(kRole) +
                                                        "\nsource_profile = base\nregion = us-east-1\n"
                                                        "[profile base]\n" + t.keyLine())},
                        {"AWS_PROFILE", "speech"}};
         },
         "shared files profile speech role", "AssumeRole"},
        {"credentials file wins over the config file for the same profile",
         [](CredentialsTest& t) {
             return Env{{"AWS_CONFIG_FILE",
                         t.scratch_.write("config-wrong", "[default]\naws_access_key_id = WRONG\naws_secret_access_key = x\n")},
                        {"AWS_SHARED_CREDENTIALS_FILE", t.scratch_.write("credentials-right", "[default]\n" + t.keyLine())}};
         },
         "shared files profile default", ""},
        {"role chained through a role, STS reached through AWS_ENDPOINT_URL",
         [](CredentialsTest& t) {
             return Env{{"AWS_ENDPOINT_URL_STS", ""},
                        {"AWS_ENDPOINT_URL", t.fixture_.endpoint()},
                        {"AWS_CONFIG_FILE",
                         t.scratch_.write("config-chained", "[profile top]\nrole_arn = " + std::string(kRole) +
                                                                "\nsource_profile = middle\n[profile middle]\nrole_arn = " +
                                                                kRole + "\nsource_profile = middle\n" + t.keyLine())},
                        {"AWS_PROFILE", "top"}};
         },
         "shared files profile top role", "AssumeRole"},
        {"profile role sourced from the container endpoint",
         [](CredentialsTest& t) {
             return Env{{"AWS_CONFIG_FILE", t.scratch_.write("config-source", "[default]\nrole_arn = " + std::string(kRole) +
                                                                                  "\ncredential_source = EcsContainer\n")},
                        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task-2"}};
         },
         "shared files profile default role", "AssumeRole"},
        {"profile with a web identity token file",
         [](CredentialsTest& t) {
             return Env{{"AWS_CONFIG_FILE",
                         t.scratch_.write("config-web", "[default]\nrole_arn = " + std::string(kRole) +
                                                            "\nweb_identity_token_file = " + t.scratch_.write("jwt", kJwt) + "\n")}};
         },
         "shared files profile default web identity", "AssumeRoleWithWebIdentity"},
        {"web identity",
         [](CredentialsTest& t) {
             return Env{{"AWS_WEB_IDENTITY_TOKEN_FILE", t.scratch_.write("token", std::string(kJwt) + "\n")},
                        {"AWS_ROLE_ARN", kRole},
                        {"AWS_ROLE_SESSION_NAME", "pod-1"}};
         },
         "web identity", "AssumeRoleWithWebIdentity"},
        {"container, relative URI",
         [](CredentialsTest&) { return Env{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task-1"}}; },
         "container endpoint", "ContainerCredentials"},
        {"container, full URI and token",
         [](CredentialsTest& t) {
             return Env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", t.fixture_.endpoint() + "/v1/credentials"},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", t.fixture_.options().containerToken}};
         },
         "container endpoint", "ContainerCredentials"},
        {"container, full URI and token file (which wins over the variable)",
         [](CredentialsTest& t) {
             return Env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", t.fixture_.endpoint() + "/v1/credentials"},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "stale"},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                         t.scratch_.write("pod-token", t.fixture_.options().containerToken + "\n")}};
         },
         "container endpoint", "ContainerCredentials"},
        {"IMDSv2",
         [](CredentialsTest& t) {
             return Env{{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", t.fixture_.endpoint()}};
         },
         "instance metadata", "InstanceMetadata"},
    };
    for (const auto& row : rows) check(row);
}

TEST_F(ChainRows, TheFirstProviderInTheDocumentedOrderWins) {
    // Each row sets its provider and every later one; the first must be chosen.
    auto env = [this](int first) {
        Env e;
        if (first <= 0) e = {{"AWS_ACCESS_KEY_ID", fixture_.options().accessKey}, {"AWS_SECRET_ACCESS_KEY", fixture_.options().secretKey}};
        if (first <= 1) {
            e["AWS_SHARED_CREDENTIALS_FILE"] = scratch_.write("credentials", "[default]\n" + keyLine());
        }
        if (first <= 2) {
            e["AWS_WEB_IDENTITY_TOKEN_FILE"] = scratch_.write("token", kJwt);
            e["AWS_ROLE_ARN"] = kRole;
        }
        if (first <= 3) e["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/task-1";
        e["AWS_EC2_METADATA_DISABLED"] = "false";
        e["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fixture_.endpoint();
        return e;
    };
    const std::vector<std::string> expected = {"environment", "shared files profile default", "web identity",
                                               "container endpoint", "instance metadata"};
    for (int first = 0; first < 5; ++first) {
        Env e = env(first);
        check(ProviderRow{expected[static_cast<size_t>(first)].c_str(), [e](CredentialsTest&) { return e; },
                          expected[static_cast<size_t>(first)], ""});
    }
}

TEST_F(CredentialsTest, MisconfiguredProvidersAreSkippedWithTheirReasonAndNoSecret) {
    struct Row {
        const char* name;
        Env env;
        const char* reason;  // part of the chain's error
    };
    const std::string wrongTokenFile = scratch_.write("bad-token", "not-a-jwt");
    const std::vector<Row> rows = {
        {"nothing set, IMDS disabled", {}, "instance metadata: not set"},
        {"half the environment keys", {{"AWS_ACCESS_KEY_ID", "AKIDONLY"}}, "must both be set"},
        {"role without a source", {{"AWS_CONFIG_FILE", scratch_.write("c1", "[default]\nrole_arn = " + std::string(kRole) + "\n")}},
         "role_arn needs source_profile"},
        {"source_profile loop",
         {{"AWS_CONFIG_FILE", scratch_.write("c2", "[profile a]\nrole_arn = " + std::string(kRole) +
                                                       "\nsource_profile = b\n[profile b]\nrole_arn = " + kRole +
                                                       "\nsource_profile = a\n")},
          {"AWS_PROFILE", "a"}},
         "loop"},
        {"web identity token STS refuses",
         {{"AWS_WEB_IDENTITY_TOKEN_FILE", wrongTokenFile}, {"AWS_ROLE_ARN", kRole}},
         "InvalidIdentityToken"},
        {"full URI over plain http to a host that is not loopback",
         {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.10/creds"}},
         "must be https or name a loopback"},
        {"wrong container token",
         {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fixture_.endpoint() + "/v1/credentials"},
          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}},
         "answered 401"},
        {"token holding a line break",
         {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fixture_.endpoint() + "/v1/credentials"},
          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Injected: 1"}},
         "line break"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Env env = base();
        for (const auto& [k, v] : row.env) env[k] = v;
        TimedCredentials first;
        std::string error;
        EXPECT_FALSE(resolveCredentialChain(settings(env), first, error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        EXPECT_EQ(error.find(fixture_.options().secretKey), std::string::npos);
        EXPECT_EQ(error.find(kJwt), std::string::npos);
    }
}

TEST_F(CredentialsTest, RegionComesFromConfigurationThenVariablesThenProfile) {
    const std::string config = scratch_.write("config", "[profile dev]\nregion = eu-west-1\n");
    struct Row {
        std::string configured;
        Env env;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"us-east-2", {{"AWS_REGION", "eu-north-1"}}, "us-east-2"},
        {"", {{"AWS_REGION", "eu-north-1"}, {"AWS_DEFAULT_REGION", "ap-south-1"}}, "eu-north-1"},
        {"", {{"AWS_DEFAULT_REGION", "ap-south-1"}, {"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "dev"}}, "ap-south-1"},
        {"", {{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "dev"}}, "eu-west-1"},
        {"", {{"HOME", "/nonexistent"}}, ""},
    };
    for (const auto& row : rows) {
        ChainSettings s = settings(row.env);
        s.region = row.configured;
        EXPECT_EQ(chainRegion(s), row.expected);
    }
}

// The services take issued credentials with their session token until they expire.
TEST_F(CredentialsTest, IssuedCredentialsWorkUntilTheyExpireThenTheServiceSaysExpiredToken) {
    localaws::FixtureOptions o;
    o.issuedTtlSeconds = 2;
    localaws::Fixture shortLived(o);
    shortLived.start();
    StsClient sts("us-east-1", shortLived.endpoint(), "");
    TimedCredentials issued;
    std::string error;
    ASSERT_TRUE(sts.assumeRole({o.accessKey, o.secretKey, ""}, kRole, "speech", 0, issued, error)) << error;
    EXPECT_EQ(issued.credentials.accessKeyId.rfind("ASIA", 0), 0u);

    ClientConfiguration c;
    c.region = "us-east-1";
    c.endpointOverride = shortLived.endpoint();
    auto call = [&](Credentials credentials) {
        return wireClientFactory()->createTranslate(credentials, c)->translateText({"hello", "en", "de"});
    };
    EXPECT_TRUE(call(issued.credentials).isSuccess());
    Credentials wrongToken = issued.credentials;
    wrongToken.sessionToken += "x";
    EXPECT_EQ(call(wrongToken).getError().exceptionName, "UnrecognizedClientException");

    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(issued.expiresMs)) +
                                  std::chrono::milliseconds(100));
    auto expired = call(issued.credentials);
    ASSERT_FALSE(expired.isSuccess());
    EXPECT_EQ(expired.getError().responseCode, 403);
    EXPECT_EQ(expired.getError().exceptionName, "ExpiredTokenException");
    // An expired credential can no longer assume a role either (STS's own error name).
    TimedCredentials again;
    EXPECT_FALSE(sts.assumeRole(issued.credentials, kRole, "speech", 0, again, error));
    EXPECT_NE(error.find("ExpiredToken"), std::string::npos) << error;
}

// Credentials of three seconds renewed under a stream that outlives several of them: the
// stream keeps the credentials it started with (its frame signatures chain from them) and
// finishes cleanly; calls and a new stream made meanwhile use the renewed ones.
TEST_F(CredentialsTest, ShortLivedCredentialsAreRenewedWithoutAGapUnderARunningStream) {
    localaws::FixtureOptions o;
    o.issuedTtlSeconds = 3;
    localaws::Fixture shortLived(o);
    shortLived.start();
    Env env = {{"HOME", "/nonexistent"},
               {"AWS_CONTAINER_CREDENTIALS_FULL_URI", shortLived.endpoint() + "/v1/credentials"},
               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", o.containerToken},
               {"AWS_EC2_METADATA_DISABLED", "true"}};
    ChainSettings s = settings(env);
    TimedCredentials first;
    std::string error;
    auto fetcher = resolveCredentialChain(s, first, error);
    ASSERT_TRUE(fetcher) << error;
    auto provider = std::make_shared<CredentialsProvider>(std::move(fetcher), first);

    testsupport::StreamLoop loop;
    ASSERT_TRUE(loop.started());
    ClientConfiguration c = config(provider);
    c.endpointOverride = shortLived.endpoint();
    c.streamLoop = loop.get();
    auto streaming = wireClientFactory()->createTranscribeStreaming(Credentials{}, c);
    auto translate = wireClientFactory()->createTranslate(Credentials{}, c);
    StartStreamTranscriptionRequest request;
    request.languageCode = transcribeLanguageCodeForName("en-US");
    wiretest::StreamRecorder recorder;
    streaming->startStreamTranscriptionAsync(request, recorder.handler(), recorder.ready(), recorder.done());
    const std::string chunk(320, '\x11');
    int failedCalls = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < end) {
        bool written = false;
        loop.run([&] {
            written = recorder.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        });
        ASSERT_TRUE(written);
        auto outcome = translate->translateText({"hello", "en", "de"});
        if (!outcome.isSuccess()) {
            ++failedCalls;
            ADD_FAILURE() << outcome.getError().toString();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    loop.run([&] { recorder.stream->setEofInput(); });
    ASSERT_TRUE(recorder.ended.wait(10000));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_TRUE(recorder.outcome->isSuccess()) << recorder.outcome->getError().toString();
        EXPECT_TRUE(recorder.errors.empty());
    }
    EXPECT_EQ(failedCalls, 0);
    EXPECT_GE(provider->renewals(), 2);
    EXPECT_EQ(provider->blockingFetches(), 0);

    wiretest::StreamRecorder second;  // begun long after the first credentials expired
    streaming->startStreamTranscriptionAsync(request, second.handler(), second.ready(), second.done());
    loop.run([&] {
        for (int i = 0; i < 25; ++i)
            EXPECT_TRUE(second.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    });
    ASSERT_TRUE(shortLived.waitForAudioBytes(1, 25 * chunk.size(), 10000));
    loop.run([&] { second.stream->setEofInput(); });
    ASSERT_TRUE(second.ended.wait(10000));
    std::lock_guard<std::mutex> lock(second.mutex);
    EXPECT_TRUE(second.outcome->isSuccess()) << second.outcome->getError().toString();
    auto streams = shortLived.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].failure, "");
    EXPECT_TRUE(streams[1].endFrameSeen);
    EXPECT_EQ(streams[1].audioEvents, 25u);
    EXPECT_TRUE(streams[0].endFrameSeen) << streams[0].failure;
    EXPECT_EQ(streams[0].failure, "");
}

// A fetcher that works as often as it is allowed to, then fails.
class FlakyFetcher final : public CredentialsFetcher {
public:
    FlakyFetcher(std::atomic<int>& allowed, int lifetimeMs) : allowed_(allowed), lifetimeMs_(lifetimeMs) {}
    bool fetch(TimedCredentials& out, std::string& error) override {
        if (allowed_.fetch_sub(1) <= 0) {
            error = "STS answered 503 ServiceUnavailable";
            return false;
        }
        out.credentials = {"ASIAFLAKY" + std::to_string(++serial_), "flaky-secret-key", "flaky-session-token"};
        out.expiresMs = nowEpochMs() + lifetimeMs_;
        return true;
    }
    std::string name() const override { return "flaky"; }

private:
    std::atomic<int>& allowed_;
    int lifetimeMs_;
    int serial_ = 0;
};

TEST(CredentialsProviderTest, AFailedRenewalKeepsTheOldCredentialsUntilExpiryWithOneErrorLine) {
    std::atomic<int> allowed{0};
    auto fetcher = std::make_unique<FlakyFetcher>(allowed, 2000);
    TimedCredentials first;
    allowed = 1;
    std::string error;
    ASSERT_TRUE(fetcher->fetch(first, error));
    std::mutex linesMutex;
    std::vector<std::string> lines;
    RefreshTiming timing;
    timing.retryLongestMs = 300;
    timing.errorLine = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(line);
    };
    CredentialsProvider provider(std::move(fetcher), first, timing);

    // Renewal is due after about a second; every attempt fails, yet the old keys serve on.
    const int64_t expires = first.expiresMs;
    Credentials current;
    while (nowEpochMs() < expires - 200) {
        ASSERT_TRUE(provider.current(current, error)) << error;
        EXPECT_EQ(current.accessKeyId, "ASIAFLAKY1");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(expires)) +
                                  std::chrono::milliseconds(50));
    EXPECT_FALSE(provider.current(current, error));
    EXPECT_NE(error.find("503"), std::string::npos);
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("could not be renewed"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("flaky"), std::string::npos);
        EXPECT_EQ(lines[0].find("flaky-secret-key"), std::string::npos);
        EXPECT_EQ(lines[0].find("flaky-session-token"), std::string::npos);
    }
    // Once the source works again, the first call after the back-off fetches for itself.
    allowed = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!provider.current(current, error) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(provider.current(current, error)) << error;
    EXPECT_EQ(current.accessKeyId, "ASIAFLAKY2");
}

// A fetcher that fails until it is let through, and then holds each fetch until released:
// a credential source that is down, then slow.
class GatedFetcher final : public CredentialsFetcher {
public:
    bool fetch(TimedCredentials& out, std::string& error) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++fetches_;
        changed_.notify_all();
        if (!up_) {
            error = "the metadata service did not answer";
            return false;
        }
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        out.credentials = {"ASIAGATED", "gated-secret-key", "gated-session-token"};
        out.expiresMs = nowEpochMs() + 60000;
        return true;
    }
    std::string name() const override { return "gated"; }
    void comeUp() { set(up_); }
    void release() { set(released_); }
    bool waitForFetches(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return fetches_ >= count; });
    }
    bool holding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return holding_;
    }

private:
    void set(bool& flag) {
        std::lock_guard<std::mutex> lock(mutex_);
        flag = true;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool up_ = false;
    bool released_ = false;
    bool holding_ = false;
    int fetches_ = 0;
};

// An event loop starting a stream never waits for a fetch: with no valid credentials it
// fails at once, retryably, and the renewal it set off brings them back.
TEST(CredentialsProviderTest, ACallerThatMustNotWaitFailsAtOnceAndSetsOffTheRenewal) {
    auto owned = std::make_unique<GatedFetcher>();
    GatedFetcher& fetcher = *owned;
    TimedCredentials expired;
    expired.credentials = {"ASIAOLD", "old-secret-key", "old-session-token"};
    expired.expiresMs = nowEpochMs() - 1000;
    auto provider = std::make_shared<CredentialsProvider>(std::move(owned), expired);
    ClientConfiguration config;
    config.credentialsSource = provider;

    Credentials out;
    AwsError error;
    ASSERT_FALSE(signingCredentials({}, config, out, error, false));
    EXPECT_TRUE(error.shouldRetry());
    // Once that fetch has failed, callers are told why.
    ASSERT_TRUE(fetcher.waitForFetches(1));
    for (int waited = 0; error.message.find("did not answer") == std::string::npos && waited < 10000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(signingCredentials({}, config, out, error, false));
    }
    EXPECT_NE(error.message.find("did not answer"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("old-secret-key"), std::string::npos);

    // The source answers again, slowly: callers keep failing at once while it fetches. (A
    // call made while a failing fetch is still under way may find the next one scheduled
    // for later; the calls go on until one has set a fetch off.)
    fetcher.comeUp();
    for (int waited = 0; !fetcher.holding() && waited < 10000; waited += 10) {
        EXPECT_FALSE(signingCredentials({}, config, out, error, false));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fetcher.holding());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(signingCredentials({}, config, out, error, false));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    fetcher.release();
    for (int waited = 0; provider->renewals() == 0 && waited < 10000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(provider->renewals(), 1);
    ASSERT_TRUE(signingCredentials({}, config, out, error, false)) << error.message;
    EXPECT_EQ(out.accessKeyId, "ASIAGATED");
    EXPECT_EQ(provider->blockingFetches(), 0);
}

TEST(CredentialsParsingTest, SharedFilesStsAnswersAndTimes) {
    ProfileMap config = parseProfileFile(
        "# comment\n[default]\nregion=us-east-1\n[profile dev]\n role_arn = x\nrole_arn = arn\n"
        "s3 =\n  max_concurrent_requests = 20\n[sso-session s]\nsso_region = x\n[dev2]\nregion = y\n",
        true);
    EXPECT_EQ(config["default"]["region"], "us-east-1");
    EXPECT_EQ(config["dev"]["role_arn"], "arn");  // the indented line belongs to no key here
    EXPECT_EQ(config.count("s"), 0u);
    EXPECT_EQ(config.count("dev2"), 0u);  // the config file names profiles "profile x"
    ProfileMap credentials = parseProfileFile("[dev]\nAWS_ACCESS_KEY_ID = K ; not a comment\n", false);
    EXPECT_EQ(credentials["dev"]["aws_access_key_id"], "K ; not a comment");

    TimedCredentials out;
    std::string error;
    ASSERT_TRUE(parseStsCredentials(
        "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult><Credentials>"
        "<AccessKeyId>ASIAX</AccessKeyId><SecretAccessKey>s&amp;k</SecretAccessKey><SessionToken>t</SessionToken>"
        "<Expiration>2026-12-17T08:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>",
        out, error))
        << error;
    EXPECT_EQ(out.credentials.secretKey, "s&k");
    EXPECT_EQ(out.expiresMs, *parseIsoTime("2026-12-17T08:00:00.000Z"));
    EXPECT_FALSE(parseStsCredentials("<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>", out, error));
    EXPECT_FALSE(parseStsCredentials("not xml", out, error));
    std::string code, message;
    ASSERT_TRUE(parseStsError("<ErrorResponse><Error><Type>Sender</Type><Code>ExpiredToken</Code><Message>m</Message>"
                              "</Error><RequestId>r</RequestId></ErrorResponse>",
                              code, message));
    EXPECT_EQ(code, "ExpiredToken");

    EXPECT_EQ(parseIsoTime("1970-01-01T00:00:01.5Z"), 1500);
    for (const char* bad : {"", "2026-12-17 08:00:00Z", "2026-13-01T00:00:00Z", "2026-12-17T08:00:00+01:00"})
        EXPECT_FALSE(parseIsoTime(bad)) << bad;
}

}  // namespace
}  // namespace awswire
