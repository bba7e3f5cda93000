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

// The provider's timing. Credentials are renewed refreshAhead before they expire (at most
// half their lifetime ahead, so credentials of seconds work), less up to jitter (at most a
// tenth of the lifetime); a failed renewal is tried again after retry (sooner while the old
// credentials still hold, so they are replaced before they run out).
struct RefreshTiming {
    int64_t refreshAheadMs = 5 * 60 * 1000;
    int64_t jitterMs = 60 * 1000;
    int64_t retryMs = 30 * 1000;
    // Receives the error line of a failed renewal; null writes it to the wire log.
    std::function<void(const std::string&)> errorLine;
};

// Holds the current credentials of one fetcher and renews them before they expire on its own
// thread. A call never waits for a renewal while valid credentials are held; with none it
// fetches once itself. A failed renewal keeps the old credentials until they expire and
// logs one error line (without any secret) until a renewal works again.
class CredentialsProvider final : public CredentialsSource {
public:
    CredentialsProvider(std::unique_ptr<CredentialsFetcher> fetcher, TimedCredentials first,
                        RefreshTiming timing = {});
    ~CredentialsProvider() override;  // stops and joins the renewal thread
    CredentialsProvider(const CredentialsProvider&) = delete;
    CredentialsProvider& operator=(const CredentialsProvider&) = delete;

    bool current(Credentials& out, std::string& error) override;
    // With none valid, wakes the renewal thread to fetch now and fails at once with the last
    // renewal's error.
    bool currentWithoutWaiting(Credentials& out, std::string& error) override;
    std::string name() const override { return name_; }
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
    bool failing_ GUARDED_BY(mutex_) = false;  // a renewal failed and its error line is written
    std::string lastError_ GUARDED_BY(mutex_);  // why the last renewal failed ("" after one that worked)
    bool stopping_ GUARDED_BY(mutex_) = false;
    int renewals_ GUARDED_BY(mutex_) = 0;
    int blockingFetches_ GUARDED_BY(mutex_) = 0;
    std::thread thread_;
};

}  // namespace awswire
