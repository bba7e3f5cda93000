/*
 * Resolves AWS credentials by trying a fixed chain of providers in order: environment variables, a
 * shared-files profile (which may assume a role through source_profile hops), a web identity
 * token, a container credentials endpoint and the instance metadata service. Each provider's
 * factory returns a Candidate that is empty (not configured), holds a CredentialsFetcher, or holds
 * a configuration problem. resolveCredentialChain fetches once from each usable candidate and
 * checks that the credentials are not stale. It returns the first fetcher that succeeds, together
 * with its first credentials, and otherwise reports a redacted list of the reasons each provider
 * failed. Along the way, every token, key and secret the fetchers see is registered with
 * rememberSecret or rememberCredentialSecrets, so redactSecrets can hide it if a service echoes it
 * back.
 */
#include "aws/CredentialChain.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "aws/AsciiText.h"
#include "aws/HttpTransport.h"
#include "aws/Secrets.h"
#include "aws/SigV4.h"
#include "aws/StsClient.h"
#include "aws/WireLog.h"

namespace awswire {
namespace {

// ensureToken renews 60 s before this TTL runs out, so one token serves 21600 - 60 = 21540 seconds
// of fetches.
constexpr int kImdsTokenTtlSeconds = 21600;  // the longest IMDS allows; one token serves many fetches
// fromProfile counts the profiles entered through source_profile in `visited`; once more than 8
// are held, it treats the chain as a loop.
constexpr int kMaxRoleChain = 8;             // source_profile hops before a loop is assumed

// Reads a whole file; false when it cannot be opened.
bool readFile(const std::string& path, std::string& text) {
    // Binary mode keeps the bytes unchanged; `text` is only assigned after the file opened.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// A value that is to travel in a header must not be able to start a new one.
bool headerSafe(const std::string& value) {
    // Used on the container and IMDS tokens before they are placed in a request header.
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Reads variables through settings.getenv when one is set, else from the process environment. It
// keeps a reference, so the ChainSettings must outlive it.
class Environment {
public:
    explicit Environment(const ChainSettings& settings) : settings_(settings) {}
    // The variable's value; unset and empty are the same.
    std::string get(const std::string& name) const {
        std::optional<std::string> value;
        // A getenv override that returns nullopt and one that returns "" both make get() return an
        // empty string.
        if (settings_.getenv) {
            value = settings_.getenv(name);
        } else if (const char* raw = std::getenv(name.c_str())) {
            value = raw;
        }
        return value ? *value : std::string();
    }
    const ChainSettings& settings() const { return settings_; }

private:
    const ChainSettings& settings_;
};

// AWS_ENDPOINT_URL_STS wins over AWS_ENDPOINT_URL; an empty result means no override.
std::string stsEndpointOverride(const Environment& env) {
    std::string url = env.get("AWS_ENDPOINT_URL_STS");
    return url.empty() ? env.get("AWS_ENDPOINT_URL") : url;
}

// The fixed prefix plus the current epoch milliseconds, so two resolutions made in different
// milliseconds get different session names.
std::string defaultSessionName() { return "vqxgated-" + std::to_string(nowEpochMs()); }

// ---- fetchers ----

class StaticFetcher final : public CredentialsFetcher {
public:
    // Registering the keys at construction lets redaction hide them even if they are never
    // fetched.
    StaticFetcher(std::string name, Credentials credentials) : name_(std::move(name)), credentials_(std::move(credentials)) {
        rememberCredentialSecrets(credentials_);
    }
    bool fetch(TimedCredentials& out, std::string&) override {
        // Expiry 0 is the same value credentialsFromJson gives an answer that has no Expiration.
        out = TimedCredentials{credentials_, 0};
        return true;
    }
    std::string name() const override { return name_; }

private:
    std::string name_;
    Credentials credentials_;
};

class AssumeRoleFetcher final : public CredentialsFetcher {
public:
    AssumeRoleFetcher(std::string name, std::unique_ptr<CredentialsFetcher> source, std::unique_ptr<StsClient> sts,
                      std::string roleArn, std::string sessionName, int durationSeconds)
        : name_(std::move(name)), source_(std::move(source)), sts_(std::move(sts)), roleArn_(std::move(roleArn)),
          sessionName_(std::move(sessionName)), durationSeconds_(durationSeconds) {}
    // The source is fetched anew on every call, and only then exchanged with STS. A source failure
    // comes back with its own error text, prefixed with "source credentials: ".
    bool fetch(TimedCredentials& out, std::string& error) override {
        TimedCredentials source;
        if (!source_->fetch(source, error)) {
            error = "source credentials: " + error;
            return false;
        }
        // STS error messages may quote the caller's keys, so these are registered before the
        // exchange.
        rememberCredentialSecrets(source.credentials);
        return sts_->assumeRole(source.credentials, roleArn_, sessionName_, durationSeconds_, out, error);
    }
    std::string name() const override { return name_; }
    // Both parts are cancelled because either the source fetch or the STS call may be the one
    // running.
    void cancel() override {
        source_->cancel();
        sts_->cancel();
    }

private:
    std::string name_;
    std::unique_ptr<CredentialsFetcher> source_;
    std::unique_ptr<StsClient> sts_;
    std::string roleArn_;
    std::string sessionName_;
    int durationSeconds_;
};

class WebIdentityFetcher final : public CredentialsFetcher {
public:
    WebIdentityFetcher(std::string name, std::string tokenFile, std::string roleArn, std::string sessionName,
                       std::unique_ptr<StsClient> sts)
        : name_(std::move(name)), tokenFile_(std::move(tokenFile)), roleArn_(std::move(roleArn)),
          sessionName_(std::move(sessionName)), sts_(std::move(sts)) {}
    bool fetch(TimedCredentials& out, std::string& error) override {
        // The orchestrator rotates the token in place, so it is read anew for every exchange.
        std::string token;
        if (!readFile(tokenFile_, token)) {
            error = "cannot read the web identity token file";
            return false;
        }
        // Trimming drops a trailing newline, which would otherwise become part of the token.
        token = std::string(trimAscii(token));
        if (token.empty()) {
            error = "the web identity token file is empty";
            return false;
        }
        rememberSecret(token);  // STS quotes a token it refuses
        return sts_->assumeRoleWithWebIdentity(token, roleArn_, sessionName_, out, error);
    }
    std::string name() const override { return name_; }
    void cancel() override { sts_->cancel(); }

private:
    std::string name_;
    std::string tokenFile_;
    std::string roleArn_;
    std::string sessionName_;
    std::unique_ptr<StsClient> sts_;
};

// Only the connect timeout and CA file are copied; the fetchers pass the request timeout to
// SyncHttpClient separately.
ClientConfiguration metadataHttpConfig(const ChainSettings& settings) {
    ClientConfiguration config;
    config.connectTimeoutMs = settings.connectTimeoutMs;
    config.caFile = settings.caFile;
    return config;
}

// A SAX reader that only measures: it stops at the first value nested deeper than the
// limit, before any of the document is built.
class DepthLimit : public nlohmann::json::json_sax_t {
public:
    // Depth counts open objects and arrays. With a limit of 2, in {"a":{"b":[1]}} the array opens
    // depth 3, enter() returns false and sax_parse stops.
    explicit DepthLimit(int limit) : limit_(limit) {}
    bool tooDeep() const { return tooDeep_; }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // Returning false stops parsing on malformed input while tooDeep_ stays false, which lets
    // credentialsFromJson tell "not JSON" from "too deep".
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        tooDeep_ = ++depth_ > limit_;
        return !tooDeep_;
    }
    bool leave() {
        --depth_;
        return true;
    }
    int limit_;
    int depth_ = 0;
    bool tooDeep_ = false;
};

// The order matters: an oversized answer is reported first, then any HTTP status. Status 0 means
// no response arrived, so the curl error text is given instead.
std::string httpFailure(const char* what, const HttpResponse& response) {
    if (response.tooLarge)
        return std::string(what) + " answered more than " + std::to_string(kMaxCredentialAnswerBytes) + " bytes";
    if (response.status != 0) return std::string(what) + " answered " + std::to_string(response.status);
    return std::string(what) + " not reached: " + curl_easy_strerror(static_cast<CURLcode>(response.curlCode));
}

class ContainerFetcher final : public CredentialsFetcher {
public:
    // `token` comes from AWS_CONTAINER_AUTHORIZATION_TOKEN and `tokenFile` from its _FILE variant;
    // both are empty for a relative URI.
    ContainerFetcher(std::string url, std::string token, std::string tokenFile, const ChainSettings& settings)
        : url_(std::move(url)), token_(std::move(token)), tokenFile_(std::move(tokenFile)),
          http_(metadataHttpConfig(settings), settings.requestTimeoutMs) {}
    bool fetch(TimedCredentials& out, std::string& error) override {
        HttpRequest request;
        request.url = url_;
        std::string token = token_;
        if (!tokenFile_.empty()) {  // the file wins over the variable, and is read anew each time
            if (!readFile(tokenFile_, token)) {
                error = "cannot read the container authorization token file";
                return false;
            }
            token = std::string(trimAscii(token));
        }
        rememberSecret(token);  // an endpoint may quote the token it refuses
        if (!headerSafe(token)) {
            error = "the container authorization token holds a line break";
            return false;
        }
        // With no token, no Authorization header is sent at all.
        if (!token.empty()) request.headers.emplace_back("Authorization", token);
        request.maxResponseBytes = kMaxCredentialAnswerBytes;
        HttpResponse response = http_.perform(request);
        // Any status other than exactly 200 fails, including other 2xx codes.
        if (response.status != 200 || response.tooLarge) {
            error = httpFailure("the container credentials endpoint", response);
            return false;
        }
        return credentialsFromJson(response.body, out, error);
    }
    std::string name() const override { return "container endpoint"; }
    void cancel() override { http_.shutdown(); }

private:
    std::string url_;
    std::string token_;
    std::string tokenFile_;
    SyncHttpClient http_;
};

class ImdsFetcher final : public CredentialsFetcher {
public:
    // A fetch takes three steps: a session token by PUT, the role name from the role listing, then
    // that role's credentials.
    ImdsFetcher(std::string endpoint, const ChainSettings& settings)
        : endpoint_(std::move(endpoint)), http_(metadataHttpConfig(settings), settings.requestTimeoutMs) {}
    bool fetch(TimedCredentials& out, std::string& error) override {
        if (!ensureToken(error)) return false;
        std::string roles;
        if (!get("/latest/meta-data/iam/security-credentials/", roles, error)) return false;
        // Only the first line of the listing is used: "role-a\nrole-b" gives "role-a".
        std::string role(trimAscii(roles.substr(0, roles.find('\n'))));
        if (role.empty()) {
            error = "the instance has no role";
            return false;
        }
        std::string body;
        if (!get("/latest/meta-data/iam/security-credentials/" + role, body, error)) return false;
        return credentialsFromJson(body, out, error);
    }
    std::string name() const override { return "instance metadata"; }
    void cancel() override { http_.shutdown(); }

private:
    bool ensureToken(std::string& error) {
        // A token is reused until shortly before its own TTL runs out.
        if (!token_.empty() && nowEpochMs() < tokenExpiresMs_) return true;
        HttpRequest request;
        request.method = "PUT";
        request.url = endpoint_ + "/latest/api/token";
        request.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kImdsTokenTtlSeconds));
        request.maxResponseBytes = kMaxCredentialAnswerBytes;
        HttpResponse response = http_.perform(request);
        std::string token(trimAscii(response.body));
        if (response.status != 200 || response.tooLarge || token.empty() || !headerSafe(token)) {
            error = httpFailure("the metadata token request", response);
            return false;
        }
        token_ = token;
        rememberSecret(token_);
        // For example, 21600 - 60 = 21540 s, so the token counts as expired 21,540,000 ms after it
        // was issued.
        tokenExpiresMs_ = nowEpochMs() + (kImdsTokenTtlSeconds - 60) * 1000LL;
        return true;
    }
    bool get(const std::string& path, std::string& body, std::string& error) {
        HttpRequest request;
        request.url = endpoint_ + path;
        // Every metadata read sends the cached session token.
        request.headers.emplace_back("X-aws-ec2-metadata-token", token_);
        request.maxResponseBytes = kMaxCredentialAnswerBytes;
        HttpResponse response = http_.perform(request);
        // Clearing the token makes ensureToken request a new one on the next fetch, even before
        // tokenExpiresMs_.
        if (response.status == 401) token_.clear();  // expired or refused: the next fetch asks anew
        if (response.status != 200 || response.tooLarge) {
            error = httpFailure("the instance metadata service", response);
            return false;
        }
        body = response.body;
        return true;
    }

    std::string endpoint_;
    SyncHttpClient http_;
    std::string token_;
    int64_t tokenExpiresMs_ = 0;
};

// ---- the chain ----

// What one provider of the chain found: not configured (skipped quietly), a fetcher, or a
// configuration error.
struct Candidate {
    // Empty fetcher and empty problem means not configured. The chain then records "not set" and
    // moves on.
    std::unique_ptr<CredentialsFetcher> fetcher;
    std::string problem;  // set when configured but unusable
};

// Both variables unset means not configured; only one set is a problem. AWS_SESSION_TOKEN is
// optional and may stay empty.
Candidate fromEnvironment(const Environment& env) {
    const std::string id = env.get("AWS_ACCESS_KEY_ID");
    const std::string secret = env.get("AWS_SECRET_ACCESS_KEY");
    if (id.empty() && secret.empty()) return {};
    if (id.empty() || secret.empty()) return {nullptr, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must both be set"};
    return {std::make_unique<StaticFetcher>("environment", Credentials{id, secret, env.get("AWS_SESSION_TOKEN")}), ""};
}

struct SharedFiles {
    ProfileMap config;
    ProfileMap credentials;
    std::string profile;
};

// Explicit paths win; otherwise paths under HOME are used, and none at all if HOME is unset too. A
// file that cannot be read leaves its map empty. The profile falls back to "default".
SharedFiles loadSharedFiles(const Environment& env) {
    SharedFiles files;
    const std::string home = env.get("HOME");
    std::string configPath = env.get("AWS_CONFIG_FILE");
    std::string credentialsPath = env.get("AWS_SHARED_CREDENTIALS_FILE");
    if (configPath.empty() && !home.empty()) configPath = home + "/.aws/config";
    if (credentialsPath.empty() && !home.empty()) credentialsPath = home + "/.aws/credentials";
    std::string text;
    // `text` is reused, but each parse runs only after its own readFile succeeded and overwrote
    // it.
    if (!configPath.empty() && readFile(configPath, text)) files.config = parseProfileFile(text, true);
    if (!credentialsPath.empty() && readFile(credentialsPath, text)) files.credentials = parseProfileFile(text, false);
    files.profile = env.get("AWS_PROFILE");
    if (files.profile.empty()) files.profile = "default";
    return files;
}

// The profile's settings from both files; the credentials file wins where both set a key.
std::optional<std::map<std::string, std::string>> mergedProfile(const SharedFiles& files, const std::string& name) {
    auto inConfig = files.config.find(name);
    auto inCredentials = files.credentials.find(name);
    // A section that exists in either file but holds no keys still yields an empty map, not
    // nullopt.
    if (inConfig == files.config.end() && inCredentials == files.credentials.end()) return std::nullopt;
    std::map<std::string, std::string> merged;
    if (inConfig != files.config.end()) merged = inConfig->second;
    if (inCredentials != files.credentials.end())
        for (const auto& [key, value] : inCredentials->second) merged[key] = value;
    return merged;
}

Candidate fromContainer(const Environment& env);
Candidate fromImds(const Environment& env);

// Recurses along source_profile. An empty `visited` marks the top-level call, where a missing
// profile or one without keys is reported quietly as not configured. A profile named as a source
// is reported as a problem instead.
Candidate fromProfile(const Environment& env, const SharedFiles& files, const std::string& name,
                      std::set<std::string>& visited, const std::string& region) {
    auto profile = mergedProfile(files, name);
    if (!profile) return {nullptr, visited.empty() ? "" : "profile " + name + " not found"};
    auto value = [&](const char* key) {
        auto it = profile->find(key);
        return it == profile->end() ? std::string() : it->second;
    };
    // Every hop is labelled with the starting profile's name, not with `name`.
    const std::string label = "shared files profile " + files.profile;
    const std::string roleArn = value("role_arn");
    Credentials keys{value("aws_access_key_id"), value("aws_secret_access_key"), value("aws_session_token")};
    // Static keys count only when both the id and the secret are present; a lone session token is
    // ignored.
    const bool hasKeys = !keys.accessKeyId.empty() && !keys.secretKey.empty();
    if (roleArn.empty()) {
        if (!hasKeys) return {nullptr, visited.empty() ? "" : "profile " + name + " has no credentials"};
        return {std::make_unique<StaticFetcher>(label, keys), ""};
    }
    std::string sessionName = value("role_session_name");
    if (sessionName.empty()) sessionName = defaultSessionName();
    auto sts = [&] { return std::make_unique<StsClient>(region, stsEndpointOverride(env), env.settings().caFile); };
    // A web_identity_token_file takes precedence over source_profile and credential_source.
    if (std::string tokenFile = value("web_identity_token_file"); !tokenFile.empty()) {
        return {std::make_unique<WebIdentityFetcher>(label + " web identity", tokenFile, roleArn, sessionName, sts()), ""};
    }
    Candidate source;
    const std::string sourceProfile = value("source_profile");
    const std::string credentialSource = value("credential_source");
    if (!sourceProfile.empty()) {
        // insert fails when the profile was already entered. Example: A names B and B names A; A
        // and B are inserted, then re-entering A fails, giving "source_profile forms a loop".
        if (!visited.insert(name).second || visited.size() > kMaxRoleChain)
            return {nullptr, "profile " + name + ": source_profile forms a loop"};
        // A profile that names itself is not a loop here: its own static keys become the source of
        // the role.
        if (sourceProfile == name) {  // a profile may be its own source through its static keys
            if (!hasKeys) return {nullptr, "profile " + name + " is its own source but has no keys"};
            source.fetcher = std::make_unique<StaticFetcher>(label, keys);
        } else {
            source = fromProfile(env, files, sourceProfile, visited, region);
        }
    } else if (credentialSource == "Environment") {
        source = fromEnvironment(env);
    } else if (credentialSource == "EcsContainer") {
        source = fromContainer(env);
    } else if (credentialSource == "Ec2InstanceMetadata") {
        source = fromImds(env);
    } else {
        return {nullptr, "profile " + name + ": role_arn needs source_profile or credential_source"};
    }
    // A source that is simply not configured (for example unset environment keys) gets this
    // generic message; a source with a real problem keeps its own text.
    if (!source.fetcher)
        return {nullptr, source.problem.empty() ? "profile " + name + ": the role's source is not set" : source.problem};
    // atoi gives 0 for a missing or non-numeric duration_seconds, and that 0 is passed to STS as
    // is.
    const int duration = std::atoi(value("duration_seconds").c_str());
    return {std::make_unique<AssumeRoleFetcher>(label + " role", std::move(source.fetcher), sts(), roleArn,
                                                sessionName, duration),
            ""};
}

// Same pairing rule as the access keys: both unset means skip, and only one set is a problem.
Candidate fromWebIdentity(const Environment& env, const std::string& region) {
    const std::string tokenFile = env.get("AWS_WEB_IDENTITY_TOKEN_FILE");
    const std::string roleArn = env.get("AWS_ROLE_ARN");
    if (tokenFile.empty() && roleArn.empty()) return {};
    if (tokenFile.empty() || roleArn.empty())
        return {nullptr, "AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN must both be set"};
    std::string sessionName = env.get("AWS_ROLE_SESSION_NAME");
    if (sessionName.empty()) sessionName = defaultSessionName();
    auto sts = std::make_unique<StsClient>(region, stsEndpointOverride(env), env.settings().caFile);
    return {std::make_unique<WebIdentityFetcher>("web identity", tokenFile, roleArn, sessionName, std::move(sts)), ""};
}

// The hosts a plain-http full URI may name (loopback, the ECS and EKS agents); a name must
// resolve to such addresses only.
bool allowedContainerHost(const std::string& host) {
    // "[::1]" becomes "::1" so getaddrinfo accepts a bracketed IPv6 literal; a bare "[]" is left
    // as it is.
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A host that does not resolve is refused.
    if (getaddrinfo(bare.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    // Every resolved address must be allowed; a name that also resolves to one outside the list is
    // refused.
    bool allowed = true;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
            allowed &= (ip >> 24) == 127 || ip == 0xA9FEAA02u /*169.254.170.2*/ || ip == 0xA9FEAA17u /*.23*/;
        } else if (a->ai_family == AF_INET6) {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
            // The comparison is on inet_ntop's compressed text form.
            allowed &= std::string(text) == "::1" || std::string(text) == "fd00:ec2::23";
        } else {
            allowed = false;
        }
    }
    freeaddrinfo(found);
    return allowed;
}

// A relative URI takes precedence over a full one. It is appended to settings.containerHost and
// sent without any token.
Candidate fromContainer(const Environment& env) {
    const std::string relative = env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    const std::string full = env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (!relative.empty()) {
        if (relative.front() != '/') return {nullptr, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must start with /"};
        return {std::make_unique<ContainerFetcher>(env.settings().containerHost + relative, "", "", env.settings()), ""};
    }
    if (full.empty()) return {};
    CURLU* url = curl_url();
    std::string scheme;
    std::string host;
    // If parsing fails, scheme stays empty and the URI is refused below.
    if (url != nullptr && curl_url_set(url, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = lowerAscii(part);
        curl_free(part);
        part = nullptr;
        if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
        curl_free(part);
    }
    curl_url_cleanup(url);
    // https is accepted for any host; plain http only when allowedContainerHost approves the host.
    if (scheme != "https" && !(scheme == "http" && allowedContainerHost(host)))
        return {nullptr, "AWS_CONTAINER_CREDENTIALS_FULL_URI must be https or name a loopback or container agent host"};
    return {std::make_unique<ContainerFetcher>(full, env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN"),
                                               env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"), env.settings()),
            ""};
}

// The metadata service is skipped only when AWS_EC2_METADATA_DISABLED is "true" in any letter
// case. The endpoint comes from the override variable, else from the ipv6 mode. Trailing slashes
// are trimmed because the request paths start with '/'.
Candidate fromImds(const Environment& env) {
    if (lowerAscii(env.get("AWS_EC2_METADATA_DISABLED")) == "true") return {};
    std::string endpoint = env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty())
        endpoint = lowerAscii(env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE")) == "ipv6" ? "http://[fd00:ec2::254]"
                                                                                      : "http://169.254.169.254";
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return {std::make_unique<ImdsFetcher>(endpoint, env.settings()), ""};
}

}  // namespace

// Returns epoch milliseconds in UTC. The fraction is read to millisecond precision: ".5Z" adds 500
// and ".123456Z" adds 123, because scale reaches 0 after the third digit. Only Z, z or +00:00 are
// accepted as the zone.
std::optional<int64_t> parseIsoTime(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00)
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    auto digits = [&](size_t at, size_t count, int& value) {
        value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    std::tm tm{};
    int year = 0, month = 0;
    if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, tm.tm_mday) || !digits(11, 2, tm.tm_hour) ||
        !digits(14, 2, tm.tm_min) || !digits(17, 2, tm.tm_sec))
        return std::nullopt;
    size_t at = 19;
    int64_t millis = 0;
    if (text[at] == '.') {
        int64_t scale = 100;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10)
            millis += (text[at] - '0') * scale;
    }
    const std::string zone = text.substr(at);
    if (zone != "Z" && zone != "z" && zone != "+00:00") return std::nullopt;
    // A seconds value of 60 is accepted for a leap second.
    if (month < 1 || month > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    // timegm reads tm as UTC, so the local time zone has no effect.
    return static_cast<int64_t>(timegm(&tm)) * 1000 + millis;
}

// Checks run cheapest first: size, then a SAX pass that only measures depth, so a deeply nested
// answer is never built. Only then is the document parsed and its fields read.
bool credentialsFromJson(const std::string& body, TimedCredentials& out, std::string& error) {
    if (body.size() > kMaxCredentialAnswerBytes) {
        error = "the credentials answer is larger than " + std::to_string(kMaxCredentialAnswerBytes) + " bytes";
        return false;
    }
    DepthLimit depth(kMaxCredentialAnswerDepth);
    if (!nlohmann::json::sax_parse(body, &depth)) {
        error = depth.tooDeep() ? "the credentials answer nests deeper than " + std::to_string(kMaxCredentialAnswerDepth) +
                                      " levels"
                                : "the credentials answer is not JSON";
        return false;
    }
    // With exceptions off, a parse failure yields a discarded value, which the is_object test
    // below rejects.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    auto text = [&](const char* key) -> std::string {
        if (!doc.is_object()) return {};
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!doc.is_object()) {
        error = "the credentials answer is not JSON";
        return false;
    }
    // A missing Code is accepted; any present value other than "Success" fails.
    if (std::string code = text("Code"); !code.empty() && code != "Success") {
        // The endpoint's own words: it may quote the token it was sent.
        std::string said = redactSecrets(code);
        // The text is cut to 200 bytes after redaction.
        if (said.size() > 200) said.resize(200);
        error = "the credentials answer says " + said;
        return false;
    }
    TimedCredentials fresh;
    fresh.credentials = {text("AccessKeyId"), text("SecretAccessKey"), text("Token")};
    const std::string expiration = text("Expiration");
    // A missing Expiration gives 0, but one that is present and fails parseIsoTime rejects the
    // whole answer.
    std::optional<int64_t> expires = expiration.empty() ? std::optional<int64_t>(0) : parseIsoTime(expiration);
    if (fresh.credentials.accessKeyId.empty() || fresh.credentials.secretKey.empty() || !expires) {
        error = "the credentials answer lacks credentials";
        return false;
    }
    fresh.expiresMs = *expires;
    out = std::move(fresh);
    return true;
}

// In the config file, "[profile X]" names X and "[default]" is kept, while any other section is
// skipped along with its keys. The credentials file uses section names as written. Keys are
// lower-cased, a repeated key keeps its last value, and lines before the first section are
// ignored.
ProfileMap parseProfileFile(const std::string& text, bool isConfig) {
    ProfileMap profiles;
    std::istringstream lines(text);
    std::string line;
    std::string section;
    bool inSection = false;
    while (std::getline(lines, line)) {
        // Indented lines continue a nested value (service sections), which no setting here uses.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
        line = std::string(trimAscii(line));
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // A header without ']' gives an empty name, so the section and its keys are skipped.
            std::string name = close == std::string::npos ? "" : std::string(trimAscii(line.substr(1, close - 1)));
            inSection = false;
            if (isConfig) {
                // rfind at position 0 tests for the "profile " prefix.
                if (name.rfind("profile ", 0) == 0) {
                    name = std::string(trimAscii(name.substr(8)));
                } else if (name != "default") {
                    continue;  // sso-session and services sections name no profile
                }
            }
            if (name.empty()) continue;
            section = name;
            inSection = true;
            // Creates the profile even when it holds no keys, so mergedProfile still finds it.
            profiles[section];
            continue;
        }
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string::npos) continue;
        // The line is split at the first '=' only, so a value may itself contain '='.
        std::string key = lowerAscii(trimAscii(line.substr(0, equals)));
        std::string value(trimAscii(line.substr(equals + 1)));
        if (!key.empty()) profiles[section][key] = value;
    }
    return profiles;
}

// Order: settings.region, then AWS_REGION, then AWS_DEFAULT_REGION, then the active profile's
// region. Empty when none is set.
std::string chainRegion(const ChainSettings& settings) {
    if (!settings.region.empty()) return settings.region;
    Environment env(settings);
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"})
        if (std::string region = env.get(name); !region.empty()) return region;
    SharedFiles files = loadSharedFiles(env);
    auto profile = mergedProfile(files, files.profile);
    if (profile) {
        auto it = profile->find("region");
        if (it != profile->end()) return it->second;
    }
    return {};
}

// Factories run lazily in chain order, so a later provider's configuration is never examined once
// an earlier one succeeds. `visited` is used only by the shared-files step.
std::unique_ptr<CredentialsFetcher> resolveCredentialChain(const ChainSettings& settings, TimedCredentials& first,
                                                           std::string& error) {
    Environment env(settings);
    const std::string region = chainRegion(settings);
    const SharedFiles files = loadSharedFiles(env);
    std::set<std::string> visited;
    std::vector<std::pair<const char*, std::function<Candidate()>>> chain = {
        {"environment", [&] { return fromEnvironment(env); }},
        {"shared files", [&] { return fromProfile(env, files, files.profile, visited, region); }},
        {"web identity", [&] { return fromWebIdentity(env, region); }},
        {"container endpoint", [&] { return fromContainer(env); }},
        {"instance metadata", [&] { return fromImds(env); }},
    };
    std::string reasons;
    for (auto& [name, make] : chain) {
        Candidate candidate = make();
        std::string problem = candidate.problem;
        if (candidate.fetcher) {
            // When attach refuses the fetcher, the loop ends and no later provider is tried; the
            // cancelled() check below then reports it.
            if (settings.cancel && !settings.cancel->attach(candidate.fetcher.get())) break;
            TimedCredentials fresh;
            bool ok = candidate.fetcher->fetch(fresh, problem);
            // Detached right after the fetch, whatever its result, so a later cancel does not
            // reach a fetcher that is finished.
            if (settings.cancel) settings.cancel->detach();
            if (ok) {
                rememberCredentialSecrets(fresh.credentials);
                // Credentials that fetched fine are still rejected if staleCredentialsReason finds
                // them too close to expiry, and its reason is recorded.
                problem = staleCredentialsReason(fresh, nowEpochMs(), kShortestLifetimeMs);
                ok = problem.empty();
            }
            if (ok) {
                first = std::move(fresh);
                return std::move(candidate.fetcher);
            }
        }
        // Example: "environment: not set; shared files: profile b has no credentials", with one
        // entry per provider that was tried.
        reasons += std::string(reasons.empty() ? "" : "; ") + name + ": " + (problem.empty() ? "not set" : problem);
    }
    if (settings.cancel && settings.cancel->cancelled()) {
        error = "no aws credentials: the lookup was cancelled, the process is stopping";
        return nullptr;
    }
    // The reasons hold what endpoints and files said, which may quote a secret.
    error = redactSecrets("no aws credentials found (" + reasons + ")");
    return nullptr;
}

}  // namespace awswire
