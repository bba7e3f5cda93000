/*
 * Turns failed service calls into log lines and client error messages, grouped into episodes keyed
 * by service and subject. Each failed overload builds a ServiceFailure and hands it to
 * failed(ServiceFailure). That method strips secrets from the text, updates the episode under
 * mutex_, logs only a kind of failure not yet seen in that episode, and emits a JSON error for
 * every failure. recovered closes an episode and logs its count, and the destructor logs the
 * episodes still open. unknownVoice keeps its own set of voices it has already warned about.
 * Logging and emitting happen after the lock is released.
 */
#include "speech/ServiceErrors.h"

#include "speech/Pipeline.h"
#include "speech/ReadingRules.h"
#include "speech/ResultMessages.h"
#include "speech/ServiceState.h"

namespace AwsServices {
namespace {

// The key has the form "translate|de". The destructor gets the service back by cutting at the
// first '|'.
std::string episodeKey(const char* service, const std::string& subject) { return std::string(service) + "|" + subject; }

// " for de" for a subject, nothing for the pipeline's stream.
std::string subjectPart(const std::string& subject) { return subject.empty() ? "" : " for " + subject; }

std::string statusPart(const ServiceFailure& failure) {
    if (failure.httpStatus == kNotACall) {
        return "";
    }
    // A status of 503 gives " (HTTP 503)". Any negative value other than kNotACall gives " (no
    // HTTP response)".
    return failure.httpStatus >= 0 ? " (HTTP " + std::to_string(failure.httpStatus) + ")" : " (no HTTP response)";
}

}  // namespace

std::string redactedServiceText(const std::string& text) {
    const nlohmann::json* authentication = findMember(configuration(), {"settings", "aws", "authentication"});
    std::vector<std::string> secrets;
    // With no authentication section the secret list is empty, but the text still goes through
    // redactSecrets.
    if (authentication != nullptr) {
        secrets = {readText(*authentication, "secretKey"), readText(*authentication, "sessionToken")};
    }
    return awswire::redactSecrets(text, secrets);
}

std::string ServiceErrors::errorName(const awswire::AwsError& error) {
    if (!error.exceptionName.empty()) {
        return error.exceptionName;
    }
    // Only reached when the service sent no exception name, so a named exception such as
    // ThrottlingException is reported unchanged.
    switch (error.kind) {
        case awswire::ErrorKind::NetworkConnection: return "NetworkFailure";
        case awswire::ErrorKind::Throttling: return "Throttling";
        case awswire::ErrorKind::ServiceUnavailable: return "ServiceUnavailable";
        case awswire::ErrorKind::InternalFailure: return "InternalFailure";
        case awswire::ErrorKind::AccessDenied: return "AccessDenied";
        case awswire::ErrorKind::SignatureMismatch: return "SignatureMismatch";
        case awswire::ErrorKind::Validation: return "ValidationError";
        case awswire::ErrorKind::ResourceNotFound: return "ResourceNotFound";
        case awswire::ErrorKind::RequestTimeout: return "RequestTimeout";
        case awswire::ErrorKind::UserCancelled: return "Cancelled";
        case awswire::ErrorKind::Service:
        case awswire::ErrorKind::Unknown: break;
    }
    // Service and Unknown errors fall through to here: a response code of 400 gives "HttpError"
    // and -1 gives "UnknownError".
    return error.responseCode >= 0 ? "HttpError" : "UnknownError";
}

ServiceErrors::~ServiceErrors() {
    for (const auto& [key, episode] : episodes_) {
        // A single failure was already reported by its own error line, so only longer runs get a
        // closing count.
        if (episode.failures > 1) {
            speechLog().i(pipeline_.name(), "%s: %zu failed calls in a row until the pipeline ended, the last %s",
                          key.substr(0, key.find('|')).c_str(), episode.failures, episode.lastError.c_str());
        }
    }
}

std::vector<std::string> ServiceErrors::secrets() const {
    // With no credentials object there is nothing to redact from this source; redactedServiceText
    // still covers the configured values.
    if (!pipeline_._credentials) {
        return {};
    }
    return {pipeline_._credentials->secretKey, pipeline_._credentials->sessionToken};
}

void ServiceErrors::failed(const char* service, const char* operation, const awswire::AwsError& error, bool retrying) {
    // The ServiceFailure overload also returns early on pipeline_.cancelled(). This check catches
    // a cancellation the error itself reports.
    if (error.kind == awswire::ErrorKind::UserCancelled) {
        return;  // the pipeline is going away: nobody is left to tell
    }
    ServiceFailure failure;
    failure.service = service;
    failure.operation = operation;
    failure.error = errorName(error);
    failure.httpStatus = error.responseCode;
    failure.message = error.message;
    failure.retrying = retrying;
    failed(failure);
}

void ServiceErrors::failed(const char* service, const char* operation, const std::string& reason,
                           const std::string& message, bool retrying) {
    // The subject is left empty, so these failures join the pipeline-wide episode of the service.
    ServiceFailure failure;
    failure.service = service;
    failure.operation = operation;
    failure.error = reason;
    // kNotACall keeps statusPart silent and never marks the episode as an unusable answer.
    failure.httpStatus = kNotACall;
    failure.message = message;
    failure.retrying = retrying;
    failed(failure);
}

void ServiceErrors::failed(const ServiceFailure& failure) {
    if (pipeline_.cancelled()) {
        return;  // a call cut short by the pipeline's stop is no failure, and nobody is left to tell
    }
    // One line for the log and the client: the first sentence, never the request a refused
    // signature echoes after it.
    const std::string message = awswire::firstSentence(awswire::redactSecrets(redactedServiceText(failure.message), secrets()));
    // An example is "TranslateText Throttling retrying". Going from retrying to given up counts as
    // a new kind and writes another line.
    const std::string what =
        std::string(failure.operation) + " " + failure.error + (failure.retrying ? " retrying" : " given up");
    bool log = false;
    {
        MutexLock lock(mutex_);
        // operator[] opens the episode on its first failure.
        Episode& episode = episodes_[episodeKey(failure.service, failure.subject)];
        ++episode.failures;
        episode.lastError = failure.error;
        // Recomputed at every failure, so the last one decides: an empty 200 answer sets it, and a
        // later 503 clears it.
        episode.unusableAnswer = failure.httpStatus >= 200 && failure.httpStatus < 300;
        // Within an episode only a new kind of failure gets a line of its own.
        log = episode.logged.insert(what).second;
    }
    if (log) {
        speechLog().e(pipeline_.name(), "%s %s failed%s: %s%s: %s%s", failure.service, failure.operation,
                      subjectPart(failure.subject).c_str(), failure.error.c_str(), statusPart(failure).c_str(),
                      message.c_str(), failure.retrying ? " (retrying)" : "");
    }
    // Sent for every failure, including those whose log line was suppressed as a repeat.
    if (pipeline_.wantErrors() && pipeline_.consumer() != nullptr) {
        // In the pipeline's order: never between an earlier result's caption and its audio.
        const std::string json = errorMessage(failure.service, failure.error, message, failure.retrying);
        pipeline_.emit(9, std::vector<uint8_t>(json.begin(), json.end()), pipeline_.idx());
    }
}

void ServiceErrors::recovered(const char* service, const std::string& subject, bool usableAnswer) {
    size_t failures = 0;
    {
        MutexLock lock(mutex_);
        auto found = episodes_.find(episodeKey(service, subject));
        // An unknown key is a no-op, so a success with no earlier failures logs nothing.
        // callWithRetries passes usableAnswer false, so an episode whose last failure was a
        // useless 2xx stays open on that path.
        if (found == episodes_.end() || (found->second.unusableAnswer && !usableAnswer)) {
            return;
        }
        failures = found->second.failures;
        episodes_.erase(found);
    }
    // For example: "translate for de recovered after 3 failed calls".
    speechLog().i(pipeline_.name(), "%s%s recovered after %zu failed call%s", service, subjectPart(subject).c_str(),
                  failures, failures == 1 ? "" : "s");
}

void ServiceErrors::unknownVoice(const std::string& voice, const std::string& language) {
    bool first = false;
    {
        MutexLock lock(mutex_);
        // The key has the form "de-DE|Vicki", so the same voice name under another language warns
        // again.
        first = unknownVoices_.insert(language + "|" + voice).second;
    }
    if (!first) {
        speechLog().d(pipeline_.name(), "requested target voice '%s' for %s cannot be found", voice.c_str(),
                      language.c_str());
        return;
    }
    speechLog().w(pipeline_.name(), "requested target voice '%s' for %s cannot be found", voice.c_str(),
                  language.c_str());
    // Unlike the log line, the client message is skipped while the pipeline is being cancelled.
    if (pipeline_.wantErrors() && pipeline_.consumer() != nullptr && !pipeline_.cancelled()) {
        // The client chose the name: a long one is not echoed back whole.
        constexpr size_t kShownVoice = 64;
        // A 70-character name is sent as its first 64 characters followed by "...".
        const std::string shown = voice.size() > kShownVoice ? voice.substr(0, kShownVoice) + "..." : voice;
        const std::string json = errorMessage(
            "polly", "UnknownVoice",
            "Polly lists no voice '" + shown + "' for " + language + ": the language's default voice is used instead", false);
        pipeline_.emit(9, std::vector<uint8_t>(json.begin(), json.end()), pipeline_.idx());
    }
}

}  // namespace AwsServices
