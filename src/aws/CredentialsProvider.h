// CredentialsProvider holds the current credentials of one source (a CredentialsFetcher,
// see CredentialChain.h) for every client of the process and renews them in the background
// before they expire. Fetchers are used by one thread at a time (the provider serialises
// them); the provider is shared (shared_ptr) by every client and safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "aws/ServiceClients.h"
#include "shared/ThreadSafety.h"

namespace awswire {

// Credentials and when they stop being valid (epoch ms, 0 for never).
struct TimedCredentials {
    Credentials credentials;
    int64_t expiresMs = 0;
};

// One source of credentials; fetch() may do network I/O (bounded by short time-outs).
class CredentialsFetcher {
public:
    virtual ~CredentialsFetcher() = default;
    virtual bool fetch(TimedCredentials& out, std::string& error) = 0;
    // Where the credentials come from, e.g. "environment" or "web identity".
    virtual std::string name() const = 0;
    // Makes a fetch in flight give up at once (the owner is going away). Any thread.
    virtual void cancel() {}
};

// Lets one thread abandon the fetches another makes (the process stopping during the first
// lookup): a fetcher is attached while it fetches, and cancel() cancels it and refuses every
// later one. Any thread.
class FetchCancel {
public:
    // False once cancelled; the fetcher must then not fetch.
    bool attach(CredentialsFetcher* fetcher) EXCLUDES(mutex_);
    void detach() EXCLUDES(mutex_);
    void cancel() EXCLUDES(mutex_);
    bool cancelled() const EXCLUDES(mutex_);

private:
    mutable Mutex mutex_;
    CredentialsFetcher* current_ GUARDED_BY(mutex_) = nullptr;
    bool cancelled_ GUARDED_BY(mutex_) = false;
};

// Credentials that arrive expired, or expiring within shortestLifetimeMs, are no use: the
// reason, or "" when they are fine. Credentials that never expire (0) are fine.
std::string staleCredentialsReason(const TimedCredentials& fresh, int64_t nowMs, int64_t shortestLifetimeMs);
constexpr int64_t kShortestLifetimeMs = 1000;

// Remembers the credentials' secret key and session token as secrets (Secrets.h).
void rememberCredentialSecrets(const Credentials& credentials);

// The provider's timing. Credentials are renewed refreshAhead before they expire (at most
// half their lifetime ahead, so credentials of seconds work), less up to jitter (at most a
// tenth of the lifetime), and at the latest longestWait after they arrived (an expiry in
// year 9999 is renewed like any other). Credentials that arrive with less than
// shortestLifetime left are a failure of the source. A failed renewal is tried again after
// a back-off that starts at retryFirst and doubles up to retryLongest (less a random part
// of up to half), sooner while the old credentials still hold so they are replaced in time.
struct RefreshTiming {
    int64_t refreshAheadMs = 5 * 60 * 1000;
    int64_t jitterMs = 60 * 1000;
    int64_t retryFirstMs = 1000;
    int64_t retryLongestMs = 2 * 60 * 1000;
    int64_t shortestLifetimeMs = kShortestLifetimeMs;
    int64_t longestWaitMs = 24 * 60 * 60 * 1000LL;
    // Receives the error line of a failed renewal; null writes it to the wire log.
    std::function<void(const std::string&)> errorLine;
};

// Holds the current credentials of one fetcher and renews them before they expire on its own
// thread. A call never waits for a renewal while valid credentials are held; with none it
// fetches once itself, unless the source is in its back-off, when it fails at once with the
// last reason. A failed renewal keeps the old credentials until they expire and logs one
// error line (without any secret) per episode of failures, until a renewal works again.
class CredentialsProvider final : public CredentialsSource {
public:
    CredentialsProvider(std::unique_ptr<CredentialsFetcher> fetcher, TimedCredentials first,
                        RefreshTiming timing = {});
    ~CredentialsProvider() override;  // stops and joins the renewal thread
    CredentialsProvider(const CredentialsProvider&) = delete;
    CredentialsProvider& operator=(const CredentialsProvider&) = delete;

    bool current(Credentials& out, std::string& error) override;
    // With none valid, wakes the renewal thread to fetch now (or when its back-off ends) and
    // fails at once with the last renewal's error.
    bool currentWithoutWaiting(Credentials& out, std::string& error) override;
    std::string name() const override { return name_; }
    // The process is stopping: a fetch under way gives up, the renewal thread ends, and
    // calls without valid credentials fail at once. Any thread; the destructor still joins.
    void stop() EXCLUDES(mutex_);
    // Renewals that succeeded since creation, and the calls that found no valid credentials
    // and had to fetch themselves (none while renewals keep up).
    int renewals() const;
    int blockingFetches() const;

private:
    void run() EXCLUDES(mutex_);
    // Fetches new credentials (one fetch at a time); true when they were stored.
    bool renew(std::string& error) EXCLUDES(fetchMutex_, mutex_);
    void store(TimedCredentials fresh) REQUIRES(mutex_);
    void scheduleRetry(int64_t nowMs) REQUIRES(mutex_);
    // The error of a call that finds no valid credentials and must not fetch: the process
    // is stopping or the source is in its back-off. "" when it may fetch.
    std::string refusal(int64_t nowMs) const REQUIRES(mutex_);
    bool usable(int64_t nowMs) const REQUIRES(mutex_);

    const std::string name_;
    const RefreshTiming timing_;
    Mutex fetchMutex_;  // serialises fetches; taken before mutex_, never while holding it
    std::unique_ptr<CredentialsFetcher> fetcher_;
    mutable Mutex mutex_;
    std::condition_variable wake_;
    TimedCredentials held_ GUARDED_BY(mutex_);
    int64_t obtainedMs_ GUARDED_BY(mutex_) = 0;
    int64_t refreshAtMs_ GUARDED_BY(mutex_) = 0;  // 0: nothing to renew
    int failures_ GUARDED_BY(mutex_) = 0;  // renewals failed in a row; the first wrote the line
    int64_t notBeforeMs_ GUARDED_BY(mutex_) = 0;  // the back-off: no fetch before this
    std::string lastError_ GUARDED_BY(mutex_);  // why the last renewal failed ("" after one that worked)
    bool stopping_ GUARDED_BY(mutex_) = false;
    int renewals_ GUARDED_BY(mutex_) = 0;
    int blockingFetches_ GUARDED_BY(mutex_) = 0;
    std::thread thread_;
};

}  // namespace awswire
