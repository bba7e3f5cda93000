#include "aws/CredentialsProvider.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "aws/HttpTransport.h"
#include "aws/SigV4.h"
#include "aws/WireLog.h"

namespace awswire {
namespace {

std::string isoTime(int64_t epochMs) {
    std::string date = amzDate(epochMs);  // YYYYMMDDTHHMMSSZ
    return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" + date.substr(9, 2) + ":" +
           date.substr(11, 2) + ":" + date.substr(13, 2) + "Z";
}

int64_t randomBelow(int64_t bound) {
    if (bound <= 0) return 0;
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(0, bound)(engine);
}

}  // namespace

CredentialsProvider::CredentialsProvider(std::unique_ptr<CredentialsFetcher> fetcher, TimedCredentials first,
                                         RefreshTiming timing)
    : name_(fetcher->name()), timing_(std::move(timing)), fetcher_(std::move(fetcher)) {
    store(std::move(first));
    if (held_.expiresMs != 0) {
        wireLog(WireLogLevel::Info, "aws credentials from %s, valid until %s", name_.c_str(),
                isoTime(held_.expiresMs).c_str());
    } else {
        wireLog(WireLogLevel::Info, "aws credentials from %s", name_.c_str());
    }
    thread_ = std::thread([this] { run(); });
}

CredentialsProvider::~CredentialsProvider() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    fetcher_->cancel();
    if (thread_.joinable()) thread_.join();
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
    if (held_.credentials.accessKeyId.empty()) return false;
    if (held_.expiresMs == 0) return true;
    const int64_t margin = std::min<int64_t>(5000, std::max<int64_t>(0, held_.expiresMs - obtainedMs_) / 20);
    return nowMs < held_.expiresMs - margin;
}

bool CredentialsProvider::current(Credentials& out, std::string& error) {
    {
        MutexLock lock(mutex_);
        if (usable(nowEpochMs())) {
            out = held_.credentials;
            return true;
        }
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
        if (refreshAtMs_ == 0 || refreshAtMs_ > now) refreshAtMs_ = now;
        error = lastError_.empty() ? "a renewal is under way" : lastError_ + "; a renewal is under way";
    }
    wake_.notify_one();
    return false;
}

void CredentialsProvider::store(TimedCredentials fresh) {
    const int64_t now = nowEpochMs();
    held_ = std::move(fresh);
    obtainedMs_ = now;
    refreshAtMs_ = 0;
    if (held_.expiresMs != 0) {
        const int64_t lifetime = std::max<int64_t>(0, held_.expiresMs - now);
        const int64_t ahead = std::min(timing_.refreshAheadMs, lifetime / 2);
        const int64_t jitter = randomBelow(std::min(timing_.jitterMs, lifetime / 10));
        refreshAtMs_ = std::max(now, held_.expiresMs - ahead - jitter);
    }
}

void CredentialsProvider::scheduleRetry(int64_t nowMs) {
    const int64_t left = held_.expiresMs - nowMs;
    // While the old credentials hold, try again early enough to replace them in time.
    refreshAtMs_ = nowMs + (left > 0 ? std::clamp<int64_t>(left / 4, 100, timing_.retryMs) : timing_.retryMs);
}

bool CredentialsProvider::renew(std::string& error) {
    MutexLock fetchLock(fetchMutex_);
    {
        // Another caller may have renewed them while this one waited for the fetch lock.
        MutexLock lock(mutex_);
        const int64_t now = nowEpochMs();
        if (usable(now) && (refreshAtMs_ == 0 || now < refreshAtMs_)) return true;
    }
    TimedCredentials fresh;
    std::string reason;
    const bool ok = fetcher_->fetch(fresh, reason);
    std::string line;
    {
        MutexLock lock(mutex_);
        if (ok) {
            store(std::move(fresh));
            ++renewals_;
            failing_ = false;
            lastError_.clear();
        } else {
            lastError_ = reason;
            scheduleRetry(nowEpochMs());
            if (!failing_) {
                failing_ = true;
                line = "aws credentials from " + name_ + " could not be renewed (" + reason + "); " +
                       (usable(nowEpochMs()) ? "keeping the current ones until " + isoTime(held_.expiresMs)
                                             : std::string("none are valid"));
            }
        }
    }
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
    UniqueMutexLock lock(mutex_);
    while (!stopping_) {
        if (refreshAtMs_ == 0) {
            wake_.wait(lock.native());
            continue;
        }
        const int64_t now = nowEpochMs();
        if (now < refreshAtMs_) {
            wake_.wait_for(lock.native(), std::chrono::milliseconds(refreshAtMs_ - now));
            continue;
        }
        lock.unlock();
        std::string error;
        renew(error);
        lock.lock();
    }
}

}  // namespace awswire
