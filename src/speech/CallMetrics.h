// Counts one call to an AWS service in the monitoring registry by how it ended: success,
// a failure worth retrying, any other failure, or cancelled because its pipeline was
// being destroyed. Any thread; no lock, no allocation.
#pragma once

#include "aws/AwsError.h"
#include "shared/Metrics.h"

namespace AwsServices {

template <typename R>
void countCall(const char* service, const char* operation, const awswire::Outcome<R>& outcome) {
    metrics::CallOutcome kind = metrics::CallOutcome::Success;
    if (!outcome.isSuccess()) {
        const awswire::AwsError& error = outcome.getError();
        kind = error.kind == awswire::ErrorKind::UserCancelled ? metrics::CallOutcome::Cancelled
               : error.shouldRetry()                            ? metrics::CallOutcome::RetryableError
                                                                : metrics::CallOutcome::Error;
    }
    metrics::registry().awsCalls.count(service, operation, kind);
}

}  // namespace AwsServices
