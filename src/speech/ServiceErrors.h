// Reports the failures of a pipeline's service calls and companion runs: one error line for
// the operator (service, operation, exception name, HTTP status and the service's text
// cleaned of secrets; the tag names the pipeline) per episode of failures, a line with the
// count when the episode ends, and, for a client that asked for errors ("wantErrors"), a
// JSON error message on the pipeline's index for every failure, which reaches the client in
// the pipeline's order (after the replies to earlier results). It also tells of a target's
// voice that Polly does not list, once per target. Owned by its pipeline; any of the
// pipeline's threads may report, concurrently.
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
    // -1: no HTTP response; kNotACall: no service call failed; 2xx: the call succeeded but its
    // answer is of no use (an empty translation or clip)
    int httpStatus = -1;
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
    // call succeeded): ends the episode of (service, subject), if one is open. An episode
    // of answers that were of no use ends only with a usable one (usableAnswer), so a
    // service that keeps answering emptily is one episode, not a line per result.
    void recovered(const char* service, const std::string& subject = "", bool usableAnswer = false);

    // A target names a voice Polly does not list for it; the default voice speaks instead.
    // The first time for this target (its language and voice): a warning, and an error
    // message for a client that asked for errors. Later times: a debug line only.
    void unknownVoice(const std::string& voice, const std::string& language);

    // The name a failure is reported under: the exception name, else one for its kind
    // ("NetworkFailure", "RequestTimeout", ...).
    static std::string errorName(const awswire::AwsError& error);

private:
    struct Episode {
        size_t failures = 0;
        std::set<std::string> logged;  // operation, error and retrying of the lines written
        std::string lastError;
        bool unusableAnswer = false;  // the last failure was a call that succeeded uselessly
    };

    // The secrets of the pipeline's credentials, to be removed from any text.
    std::vector<std::string> secrets() const;

    Pipeline& pipeline_;
    Mutex mutex_;
    std::map<std::string, Episode> episodes_ GUARDED_BY(mutex_);  // by service and subject
    std::set<std::string> unknownVoices_ GUARDED_BY(mutex_);      // by language and voice
};

// Removes the configured credentials' secrets, session token values and signatures from a
// text that came from a service. Any thread.
std::string redactedServiceText(const std::string& text);

}  // namespace AwsServices
