// Reports the failures of a pipeline's service calls and companion runs: one error line for
// the operator (service, operation, exception name, HTTP status and the service's text
// cleaned of secrets; the tag names the pipeline) per episode of failures, a line with the
// count when the episode ends, and, for a client that asked for errors ("wantErrors"), a
// JSON error message on the pipeline's index for every failure, which reaches the client in
// the pipeline's order (after the replies to earlier results). Owned by its pipeline; any of
// the pipeline's threads may report, concurrently.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "aws/AwsError.h"
#include "shared/ThreadSafety.h"

namespace AwsServices {

class Pipeline;

constexpr int kNotACall = -2;

// One failed call. subject keeps apart the episodes of calls made for different things
// (a target's language); empty for the pipeline's stream.
struct ServiceFailure {
    const char* service = "";    // "transcribe", "translate", "polly" or "companion"
    const char* operation = "";  // e.g. "TranslateText"
    std::string subject;
    std::string error;    // exception name, or a reason where there is none
    int httpStatus = -1;  // -1: no HTTP response; kNotACall: no service call failed
    std::string message;  // as the service sent it; secrets are removed before use
    bool retrying = false;
};

class ServiceErrors {
public:
    explicit ServiceErrors(Pipeline& pipeline) : pipeline_(pipeline) {}
    // Logs the count of an episode still open (failures up to the pipeline's end).
    ~ServiceErrors();
    ServiceErrors(const ServiceErrors&) = delete;
    ServiceErrors& operator=(const ServiceErrors&) = delete;

    // A failed call. service is "transcribe", "translate", "polly" or "companion";
    // operation the service's operation name (e.g. "StartStreamTranscription"); retrying
    // says whether the pipeline will try again. Nothing is reported once the pipeline is
    // being stopped: its calls are cut short on purpose.
    void failed(const char* service, const char* operation, const awswire::AwsError& error, bool retrying);
    // A failure that has no service error of its own (a companion that printed garbage, a
    // time-out): the reason takes the place of the exception name.
    void failed(const char* service, const char* operation, const std::string& reason, const std::string& message,
                bool retrying);
    void failed(const ServiceFailure& failure);
    // The service answered again after failures (a restarted stream delivered an event, a
    // call succeeded): ends the episode of (service, subject), if one is open.
    void recovered(const char* service, const std::string& subject = "");

    // The name a failure is reported under: the exception name, else one for its kind
    // ("NetworkFailure", "RequestTimeout", ...).
    static std::string errorName(const awswire::AwsError& error);

private:
    struct Episode {
        size_t failures = 0;
        std::set<std::string> logged;  // operation, error and retrying of the lines written
        std::string lastError;
    };

    // The secrets of the pipeline's credentials, to be removed from any text.
    std::vector<std::string> secrets() const;

    Pipeline& pipeline_;
    Mutex mutex_;
    std::map<std::string, Episode> episodes_ GUARDED_BY(mutex_);  // by service and subject
};

// Removes the configured credentials' secrets, session token values and signatures from a
// text that came from a service. Any thread.
std::string redactedServiceText(const std::string& text);

}  // namespace AwsServices
