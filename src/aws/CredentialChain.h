// The standard credential provider chain as AWS deployments use it: environment, shared
// files with profiles and roles, web identity, container endpoint, instance metadata (the
// order and variables are in the README). resolveCredentialChain picks the first source that
// yields credentials and returns its fetcher, which CredentialsProvider then renews.
// Functions here are safe from any thread; each fetcher is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "aws/CredentialsProvider.h"

namespace awswire {

// What the chain reads: the environment (a lookup, so tests need not touch the process's),
// the home folder for the default shared files, and the places a test redirects.
struct ChainSettings {
    std::function<std::optional<std::string>(const std::string&)> getenv;  // null: the process environment
    std::string region;  // the configuration's region, "" when it names none
    std::string caFile;  // certificates to trust for https endpoints
    // The host a relative container credentials URI is rooted at; SDKs fix it, tests move it.
    std::string containerHost = "http://169.254.170.2";
    long connectTimeoutMs = 1000;  // the metadata endpoints answer at once or not at all
    long requestTimeoutMs = 2000;
    // Set: the resolution gives up at once when it is cancelled (the process is stopping).
    std::shared_ptr<FetchCancel> cancel;
};

// The most a credential answer (container endpoint, instance metadata, STS) may hold, and
// how deeply it may nest; real answers are a few kilobytes and three or four levels deep.
constexpr size_t kMaxCredentialAnswerBytes = 64 * 1024;
constexpr int kMaxCredentialAnswerDepth = 16;

// The region the chain settles on: the configuration's, else AWS_REGION, AWS_DEFAULT_REGION,
// then the selected profile's region; "" when none names one.
std::string chainRegion(const ChainSettings& settings);

// Resolves the standard chain in order and returns the first fetcher that yields
// credentials, with them in first; null with the reasons of every provider tried.
// Credentials that arrive expired or about to expire are that provider's failure. Every
// secret met on the way is remembered (Secrets.h) and the reasons are redacted.
std::unique_ptr<CredentialsFetcher> resolveCredentialChain(const ChainSettings& settings, TimedCredentials& first,
                                                           std::string& error);

// The credentials document the container endpoint and instance metadata answer with
// (JSON: AccessKeyId, SecretAccessKey, Token, Expiration, Code); false with a reason, which
// never quotes a secret, when it is too large, too deep, not JSON, refused or incomplete.
bool credentialsFromJson(const std::string& body, TimedCredentials& out, std::string& error);

// ISO 8601 UTC time ("2026-12-17T07:00:00Z", fractions allowed) as epoch ms; nothing when malformed.
std::optional<int64_t> parseIsoTime(const std::string& text);

// The shared files' sections: profile name -> key -> value. Exposed for tests.
using ProfileMap = std::map<std::string, std::map<std::string, std::string>>;
// Reads a shared config (isConfig: "[profile x]" sections, "[default]") or credentials file ("[x]").
ProfileMap parseProfileFile(const std::string& text, bool isConfig);

}  // namespace awswire
