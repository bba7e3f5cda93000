// Reports the failures of a pipeline's service calls and companion runs: an error line for
// the operator with the service's text cleaned of secrets, and, for a client that asked for
// errors ("wantErrors"), a JSON error message on the pipeline's index. Owned by its
// pipeline; any of the pipeline's threads may report, concurrently.
#pragma once

#include <mutex>
#include <string>

#include "aws/AwsError.h"

namespace AwsServices {

class Pipeline;

class ServiceErrors {
public:
    explicit ServiceErrors(Pipeline& pipeline) : pipeline_(pipeline) {}
    ServiceErrors(const ServiceErrors&) = delete;
    ServiceErrors& operator=(const ServiceErrors&) = delete;

    // A failed call. service is "transcribe", "translate", "polly" or "companion";
    // operation the service's operation name (e.g. "StartStreamTranscription"); retrying
    // says whether the pipeline will try again.
    void failed(const char* service, const char* operation, const awswire::AwsError& error, bool retrying);
    // A failure that has no service error of its own (a companion that printed garbage, a
    // time-out): the reason takes the place of the exception name.
    void failed(const char* service, const char* operation, const std::string& reason, const std::string& message,
                bool retrying);
    // The service answered again after failures (a restarted stream delivered an event).
    void recovered(const char* service);

private:
    Pipeline& pipeline_;
    std::mutex mutex_;
};

}  // namespace AwsServices
