/*
 * Keeps one fetcher's credentials for the whole process and renews them on a background thread.
 * The constructor stores the first credentials, which schedules refreshAtMs_, then starts run(),
 * which sleeps on wake_ until that time and calls renew(). Callers read held_ under mutex_ through
 * current() or currentWithoutWaiting(). renew() serialises fetches under fetchMutex_, always taken
 * before mutex_, and releases mutex_ while the fetcher runs. A failed fetch keeps held_, counts
 * failures_ and sets a back-off through scheduleRetry(), which the thread and blocking callers
 * both respect.
 */
#include "aws/CredentialsProvider.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "aws/HttpTransport.h"
#include "aws/Secrets.h"
#include "aws/SigV4.h"
#include "aws/WireLog.h"

namespace awswire {
namespace {

// A wait is cut into slices of at most an hour, so no duration ever overflows the clocks'
// nanosecond counts whatever a source says.
constexpr int64_t kLongestSliceMs = 60 * 60 * 1000;

// Relies on amzDate's fixed 16-character layout: "20261217T070000Z" is cut into substrings and
// becomes "2026-12-17T07:00:00Z".
std::string isoTime(int64_t epochMs) {
    std::string date = amzDate(epochMs);  // YYYYMMDDTHHMMSSZ
    return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" + date.substr(9, 2) + ":" +
           date.substr(11, 2) + ":" + date.substr(13, 2) + "Z";
}

// The result is uniform over [0, bound], both ends included, and 0 for a non-positive bound; the
// engine is per thread, so no lock is needed.
int64_t randomBelow(int64_t bound) {
    if (bound <= 0) return 0;
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(0, bound)(engine);
}

}  // namespace

bool FetchCancel::attach(CredentialsFetcher* fetcher) {
    MutexLock lock(mutex_);
    if (cancelled_) return false;
    current_ = fetcher;
    return true;
}

void FetchCancel::detach() {
    MutexLock lock(mutex_);
    current_ = nullptr;
}

void FetchCancel::cancel() {
    // Held across the fetcher's cancel, so its owner cannot destroy it meanwhile (detach waits).
    MutexLock lock(mutex_);
    // Set before the current fetcher is cancelled, so any attach that follows is refused.
    cancelled_ = true;
    if (current_ != nullptr) current_->cancel();
}

bool FetchCancel::cancelled() const {
    MutexLock lock(mutex_);
    return cancelled_;
}

std::string staleCredentialsReason(const TimedCredentials& fresh, int64_t nowMs, int64_t shortestLifetimeMs) {
    // Example: shortestLifetimeMs 1000 and expiresMs = now + 500 passes this test and the next,
    // giving the "too soon" reason.
    if (fresh.expiresMs == 0 || fresh.expiresMs - nowMs >= shortestLifetimeMs) return {};
    if (fresh.expiresMs <= nowMs) return "the credentials it answered expired at " + isoTime(fresh.expiresMs);
    return "the credentials it answered expire at " + isoTime(fresh.expiresMs) + ", too soon to be used";
}

void rememberCredentialSecrets(const Credentials& credentials) {
    rememberSecret(credentials.secretKey);
    rememberSecret(credentials.sessionToken);
}

CredentialsProvider::CredentialsProvider(std::unique_ptr<CredentialsFetcher> fetcher, TimedCredentials first,
                                         RefreshTiming timing)
    : name_(fetcher->name()), timing_(std::move(timing)), fetcher_(std::move(fetcher)) {
    // Copied because first is moved into store() below.
    const int64_t expiresMs = first.expiresMs;
    {
        MutexLock lock(mutex_);
        store(std::move(first));
    }
    if (expiresMs != 0) {
        wireLog(WireLogLevel::Info, "aws credentials from %s, valid until %s", name_.c_str(), isoTime(expiresMs).c_str());
    } else {
        wireLog(WireLogLevel::Info, "aws credentials from %s", name_.c_str());
    }
    // Started last, so run() sees refreshAtMs_ and held_ already set.
    thread_ = std::thread([this] { run(); });
}

CredentialsProvider::~CredentialsProvider() {
    // stop() cancels the fetcher, so the join does not wait out a slow fetch.
    stop();
    if (thread_.joinable()) thread_.join();
}

void CredentialsProvider::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Called without mutex_: a fetch in renew() holds only fetchMutex_, so it can be interrupted
    // here.
    fetcher_->cancel();
}

int CredentialsProvider::renewals() const {
    MutexLock lock(mutex_);
    return renewals_;
}

int CredentialsProvider::blockingFetches() const {
    MutexLock lock(mutex_);
    return blockingFetches_;
}

// Credentials are not handed out in their last moments, so a request signed now still
// arrives while they hold: a twentieth of their lifetime, at most five seconds.
bool CredentialsProvider::usable(int64_t nowMs) const {
    // An empty access key means nothing is held yet.
    if (held_.credentials.accessKeyId.empty()) return false;
    if (held_.expiresMs == 0) return true;
    // Example: a one-hour lifetime gives 180 000 ms, capped at 5000; a 60-second lifetime gives a
    // 3000 ms margin.
    const int64_t margin = std::min<int64_t>(5000, std::max<int64_t>(0, held_.expiresMs - obtainedMs_) / 20);
    return nowMs < held_.expiresMs - margin;
}

std::string CredentialsProvider::refusal(int64_t nowMs) const {
    if (stopping_) return "the process is stopping";
    if (nowMs < notBeforeMs_) {
        // Seconds round up: 1500 ms left reads "2 s".
        return lastError_ + "; tried again in " + std::to_string((notBeforeMs_ - nowMs + 999) / 1000) + " s";
    }
    return {};
}

bool CredentialsProvider::current(Credentials& out, std::string& error) {
    {
        MutexLock lock(mutex_);
        const int64_t now = nowEpochMs();
        if (usable(now)) {
            out = held_.credentials;
            return true;
        }
        // A source that keeps failing is not asked again by every caller.
        if (std::string refused = refusal(now); !refused.empty()) {
            error = refused;
            return false;
        }
        // Counted before renew(), even if another caller's fetch ends up supplying the
        // credentials.
        ++blockingFetches_;
    }
    // None valid: this call fetches (or waits for the fetch already under way).
    if (!renew(error)) return false;
    MutexLock lock(mutex_);
    out = held_.credentials;
    return true;
}

bool CredentialsProvider::currentWithoutWaiting(Credentials& out, std::string& error) {
    {
        MutexLock lock(mutex_);
        const int64_t now = nowEpochMs();
        if (usable(now)) {
            out = held_.credentials;
            return true;
        }
        if (stopping_) {
            error = "the process is stopping";
            return false;
        }
        const int64_t soonest = std::max(now, notBeforeMs_);
        // Only moves the renewal earlier, never later, and never before the back-off ends.
        if (refreshAtMs_ == 0 || refreshAtMs_ > soonest) refreshAtMs_ = soonest;
        error = lastError_.empty() ? "a renewal is under way" : lastError_ + "; a renewal is under way";
    }
    wake_.notify_one();
    return false;
}

void CredentialsProvider::store(TimedCredentials fresh) {
    const int64_t now = nowEpochMs();
    rememberCredentialSecrets(fresh.credentials);
    held_ = std::move(fresh);
    obtainedMs_ = now;
    refreshAtMs_ = 0;
    if (held_.expiresMs != 0) {
        // Clamping to longestWaitMs makes a far-off expiry renew within a day. Example with the
        // defaults and a one-hour lifetime: ahead is 300 000 and jitter is below 60 000, so the
        // refresh falls 54 to 55 minutes after arrival. Credentials that never expire leave
        // refreshAtMs_ at 0, so the thread just sleeps.
        const int64_t lifetime = std::clamp<int64_t>(held_.expiresMs - now, 0, timing_.longestWaitMs);
        const int64_t ahead = std::min(timing_.refreshAheadMs, lifetime / 2);
        const int64_t jitter = randomBelow(std::min(timing_.jitterMs, lifetime / 10));
        refreshAtMs_ = std::max(now, now + lifetime - ahead - jitter);
    }
}

void CredentialsProvider::scheduleRetry(int64_t nowMs) {
    // Capping at 20 doublings keeps the shift from overflowing. With the default retryFirstMs the
    // first failure waits up to 1000 ms and the third up to 4000 ms, before the cap.
    const int doublings = std::min(failures_ - 1, 20);
    const int64_t backoff = std::min(timing_.retryFirstMs << std::max(doublings, 0), timing_.retryLongestMs);
    // Jitter keeps many processes behind one failing source from coming back together.
    int64_t delay = backoff - randomBelow(backoff / 2);
    const int64_t left = held_.expiresMs == 0 ? 0 : held_.expiresMs - nowMs;
    // While the old credentials hold, try again early enough to replace them in time.
    if (left > 0 && usable(nowMs)) delay = std::min(delay, std::clamp<int64_t>(left / 4, 100, timing_.retryLongestMs));
    refreshAtMs_ = nowMs + std::max<int64_t>(delay, 1);
    // Callers without valid credentials are refused until the thread's own retry is due.
    notBeforeMs_ = refreshAtMs_;
}

bool CredentialsProvider::renew(std::string& error) {
    MutexLock fetchLock(fetchMutex_);
    {
        // Another caller may have renewed them while this one waited for the fetch lock.
        MutexLock lock(mutex_);
        const int64_t now = nowEpochMs();
        // Skips the fetch only when the credentials are usable and not yet due; the thread's call
        // at refreshAtMs_ therefore goes on to fetch.
        if (usable(now) && (refreshAtMs_ == 0 || now < refreshAtMs_)) return true;
        if (std::string refused = refusal(now); !refused.empty()) {
            error = refused;
            return false;
        }
    }
    TimedCredentials fresh;
    std::string reason;
    bool ok = fetcher_->fetch(fresh, reason);
    if (ok) {
        // Done before redaction, so a reason that quotes the new secrets is redacted as well.
        rememberCredentialSecrets(fresh.credentials);
        reason = staleCredentialsReason(fresh, nowEpochMs(), timing_.shortestLifetimeMs);
        ok = reason.empty();
    }
    // Whatever the source said is outside text: it may quote what it was sent.
    reason = redactSecrets(reason);
    std::string line;
    {
        MutexLock lock(mutex_);
        if (ok) {
            store(std::move(fresh));
            ++renewals_;
            failures_ = 0;
            notBeforeMs_ = 0;
            lastError_.clear();
        } else {
            lastError_ = reason;
            ++failures_;
            // Measured after the fetch, which may have taken its full time-outs.
            scheduleRetry(nowEpochMs());
            // Only the first failure of an episode builds the error line; later ones log at debug
            // level. Nothing is logged once stopping.
            if (failures_ == 1 && !stopping_) {
                line = "aws credentials from " + name_ + " could not be renewed (" + reason + "); " +
                       (usable(nowEpochMs()) ? "keeping the current ones until " + isoTime(held_.expiresMs)
                                             : std::string("none are valid")) +
                       "; trying again with growing pauses";
            }
        }
    }
    // Logging happens after mutex_ is released, so errorLine never runs under the lock.
    if (ok) {
        wireLog(WireLogLevel::Info, "aws credentials from %s renewed", name_.c_str());
    } else if (!line.empty()) {
        if (timing_.errorLine) {
            timing_.errorLine(line);
        } else {
            wireLog(WireLogLevel::Error, "%s", line.c_str());
        }
    } else {
        wireLog(WireLogLevel::Debug, "aws credentials from %s: renewal failed again", name_.c_str());
    }
    if (!ok) error = reason;
    return ok;
}

void CredentialsProvider::run() {
    pthread_setname_np(pthread_self(), "awsCredentials");  // else it inherits its creator's name
    // Held except around renew(); each wait releases it.
    UniqueMutexLock lock(mutex_);
    while (!stopping_) {
        if (refreshAtMs_ == 0) {
            // With nothing scheduled, only currentWithoutWaiting() or stop() wakes the thread.
            wake_.wait(lock.native());
            continue;
        }
        const int64_t now = nowEpochMs();
        if (now < refreshAtMs_) {
            // Each wake, spurious or not, loops back to check stopping_ and the schedule again.
            wake_.wait_for(lock.native(), std::chrono::milliseconds(std::min(refreshAtMs_ - now, kLongestSliceMs)));
            continue;
        }
        // Released because renew() takes fetchMutex_ before mutex_.
        lock.unlock();
        std::string error;
        renew(error);
        lock.lock();
    }
}

}  // namespace awswire
