// Calls to Translate and Polly that are tried again after a retryable failure (throttling,
// a 5xx answer, a reset or refused connection): up to 3 more attempts, after a capped
// exponential delay with jitter (100 ms doubling up to 1 s), and only while the first
// attempt began less than 5 s ago (a whole-request time-out is not waited out again). Every failed attempt
// is reported to the pipeline's ServiceErrors; a success after failures ends the episode.
// Runs on the caller's thread (a reply thread) and blocks it; the
// wait between attempts ends at once when the pipeline is being destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "aws/AwsError.h"
#include "speech/CallMetrics.h"
#include "speech/Pipeline.h"

namespace AwsServices {

struct RetryPolicy {
    int maxRetries = 3;
    std::chrono::milliseconds firstDelay{100};
    std::chrono::milliseconds longestDelay{1000};
    std::chrono::milliseconds window{5000};
};
RetryPolicy retryPolicy();
// Tests stretch or shorten the delays; the default is restored with RetryPolicy{}.
void setRetryPolicy(const RetryPolicy& policy);

// What a call is, for its reports.
struct ServiceCall {
    const char* service;
    const char* operation;
    std::string subject;  // e.g. the target's language; "" for the pipeline as a whole
};

// The delay before retry number retry (1-based): between half and all of
// min(firstDelay * 2^(retry-1), longestDelay), chosen at random.
std::chrono::milliseconds retryDelay(int retry);

// Waits for delay, or less when the pipeline is being destroyed; false then.
bool waitBeforeRetry(Pipeline& pipeline, std::chrono::milliseconds delay);

// Reports a failed attempt; true when the call is to be tried again.
bool reportAttempt(Pipeline& pipeline, const ServiceCall& call, const awswire::AwsError& error, int retry,
                   std::chrono::steady_clock::time_point firstAttempt);

template <typename R>
awswire::Outcome<R> callWithRetries(Pipeline& pipeline, const ServiceCall& call,
                                    const std::function<awswire::Outcome<R>()>& attempt) {
    const auto firstAttempt = std::chrono::steady_clock::now();
    for (int retry = 0;; ++retry) {
        awswire::Outcome<R> outcome = attempt();
        countCall(call.service, call.operation, outcome);
        if (outcome.isSuccess()) {
            pipeline.errors().recovered(call.service, call.subject);
            return outcome;
        }
        if (!reportAttempt(pipeline, call, outcome.getError(), retry + 1, firstAttempt) ||
            !waitBeforeRetry(pipeline, retryDelay(retry + 1))) {
            return outcome;
        }
    }
}

}  // namespace AwsServices
