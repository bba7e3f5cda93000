#include "speech/ServiceRetry.h"

#include <algorithm>
#include <random>
#include <thread>

#include "shared/ThreadSafety.h"

namespace AwsServices {

namespace {
Mutex policyMutex;
RetryPolicy policy GUARDED_BY(policyMutex);
}  // namespace

RetryPolicy retryPolicy() {
    MutexLock lock(policyMutex);
    return policy;
}

void setRetryPolicy(const RetryPolicy& replacement) {
    MutexLock lock(policyMutex);
    policy = replacement;
}

std::chrono::milliseconds retryDelay(int retry) {
    const RetryPolicy current = retryPolicy();
    const int doublings = std::clamp(retry - 1, 0, 16);
    const auto cap = std::min(current.firstDelay * (1 << doublings), current.longestDelay);
    // Jitter keeps the pipelines that a throttling service turned away from coming back together.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<long> pick(cap.count() / 2, cap.count());
    return std::chrono::milliseconds(pick(random));
}

bool waitBeforeRetry(Pipeline& pipeline, std::chrono::milliseconds delay) {
    // The pipeline's destruction raises the cancel flag before it shuts its clients down;
    // looking at it every few milliseconds ends the wait promptly without a hook of its own.
    constexpr auto kSlice = std::chrono::milliseconds(5);
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!pipeline.companionCancel()->load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return true;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, until - now));
    }
    return false;
}

bool reportAttempt(Pipeline& pipeline, const ServiceCall& call, const awswire::AwsError& error, int retry,
                   std::chrono::steady_clock::time_point firstAttempt) {
    const RetryPolicy current = retryPolicy();
    const bool again = error.shouldRetry() && retry <= current.maxRetries &&
                       std::chrono::steady_clock::now() - firstAttempt < current.window &&
                       !pipeline.companionCancel()->load();
    if (error.kind == awswire::ErrorKind::UserCancelled || pipeline.cancelled()) {
        return false;  // the pipeline is going away: whatever ended the call, nobody is left to tell
    }
    ServiceFailure failure;
    failure.service = call.service;
    failure.operation = call.operation;
    failure.subject = call.subject;
    failure.error = ServiceErrors::errorName(error);
    failure.httpStatus = error.responseCode;
    failure.message = error.message;
    failure.retrying = again;
    pipeline.errors().failed(failure);
    return again;
}

}  // namespace AwsServices
