#include "speech/ReplyStep.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "aws/TranslateLanguages.h"
#include "shared/CommandRunner.h"
#include "shared/ILogger.h"
#include "speech/CompanionReply.h"
#include "speech/Pipeline.h"
#include "speech/ReadingRules.h"
#include "speech/ServiceRetry.h"
#include "speech/ServiceState.h"

namespace AwsServices {
namespace {

constexpr uint64_t kCompanionTimeoutMs = 86400000;  // 24 hours

std::optional<std::string> translate(Pipeline& pipeline, const PipelineTarget& target, const std::string& transcript,
                                     const std::string& source) {
    speechLog().d(pipeline.name(), "translating from [%s] to [%s] : [%s]", source.c_str(),
                  target.language.c_str(), transcript.c_str());
    awswire::TranslateTextRequest request;
    request.text = transcript;
    // Translate lists language codes of its own (de, not de-DE); the caption keeps the
    // target's language as the client gave it.
    request.sourceLanguageCode = awswire::translateLanguageCode(source);
    request.targetLanguageCode = awswire::translateLanguageCode(target.language);
    awswire::Outcome<awswire::TranslateTextResult> outcome = callWithRetries<awswire::TranslateTextResult>(
        pipeline, {"translate", "TranslateText", target.language},
        [&] { return pipeline.translateClient().translateText(request); });
    if (!outcome.isSuccess()) {
        return std::nullopt;
    }
    if (outcome.getResult().translatedText.empty()) {
        pipeline.errors().failed({"translate", "TranslateText", target.language, "EmptyTranslation", 200,
                                  "the service returned an empty translation", false});
        return std::nullopt;
    }
    pipeline.errors().recovered("translate", target.language, true);
    return std::move(outcome.getResult().translatedText);
}

// The runner's lines name the command line, which ends with the user's words: they go to
// the debug log, and the runner's failure, if any, is kept for the pipeline's error report.
class CompanionRunLog : public ILogger {
public:
    void d(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        pass(tag, false, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        pass(tag, false, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        pass(tag, false, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        pass(tag, true, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        pass(tag, true, format, args);
        va_end(args);
    }

    bool failed = false;
    bool timedOut = false;

private:
    void pass(const char* tag, bool failure, const char* format, va_list args) __attribute__((format(printf, 4, 0))) {
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        speechLog().d(tag, "%s", line);
        if (failure && !failed) {
            failed = true;
            timedOut = std::strstr(format, "timed out") != nullptr;
        }
    }
};

std::optional<std::string> runCompanion(Pipeline& pipeline, const std::string& transcript) {
    std::string error;
    std::optional<std::string> reply;
    CompanionRunLog runLog;
    try {
        const std::string commandLine = pipeline.cmd() + " " + shellQuote(transcript);
        const std::string output = runCommand(&runLog, pipeline.name(), commandLine.c_str(), kCompanionTimeoutMs,
                                              pipeline.companionCancel());
        reply = parseCompanionReply(output, error);
    } catch (const std::exception& failure) {  // no memory for the command line or the output
        error = failure.what();
    }
    if (!reply && pipeline.cancelled()) {
        return reply;  // cut short by the pipeline's stop: nothing went wrong with the companion
    }
    if (!reply) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::fflush(stderr);
        if (runLog.timedOut) {
            pipeline.errors().failed("companion", "Run", "CommandTimedOut", "the companion command did not end in time",
                                     false);
        } else if (runLog.failed) {
            pipeline.errors().failed("companion", "Run", "CommandFailed",
                                     "the companion command could not be run or its output could not be read", false);
        } else {
            // A parse error quotes what it last read of the output: the reply's words, not
            // for the operator's line or the error message.
            const size_t quote = error.find("; last read: ");
            if (quote != std::string::npos) error.erase(quote);
            pipeline.errors().failed("companion", "Run", "InvalidReply", error, false);
        }
    }
    return reply;
}

std::optional<std::string> chat(Pipeline& pipeline, const std::string& transcript) {
    speechLog().d(pipeline.name(), "sending to companion [%s]", transcript.c_str());
    if (pipeline.cmd().empty()) {
        pipeline.errors().failed("companion", "Run", "NoCommand", "the pipeline names no companion command", false);
        return std::nullopt;
    }
    if (!isAllowedCompanion(pipeline.cmd())) {
        // Every result of every target comes here: the operator's line is the episode's, which
        // names the command (the client's own, cut short).
        speechLog().d(pipeline.name(), "companion command [%s] is not in settings.companion.allowedCommands - refused",
                      pipeline.cmd().c_str());
        constexpr size_t kShownCommand = 200;
        const std::string shown =
            pipeline.cmd().size() > kShownCommand ? pipeline.cmd().substr(0, kShownCommand) + "..." : pipeline.cmd();
        pipeline.errors().failed("companion", "Run", "CommandNotAllowed",
                                 "the companion command [" + shown + "] is not in settings.companion.allowedCommands",
                                 false);
        return std::nullopt;
    }
    return runCompanion(pipeline, transcript);
}

}  // namespace

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else if (c == '\0') {
            continue;  // no argument can carry it; keeping it would cut the command line
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

bool isAllowedCompanion(const std::string& command) {
    const nlohmann::json* allowed = findMember(configuration(), {"settings", "companion", "allowedCommands"});
    if (allowed == nullptr || !allowed->is_array()) {
        return false;
    }
    for (const nlohmann::json& entry : *allowed) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == command) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> replyText(Pipeline& pipeline, const PipelineTarget& target, const std::string& transcript,
                                     const std::string& source) {
    std::optional<std::string> reply;
    if (pipeline.type() == 0) {
        reply = translate(pipeline, target, transcript, source);
    } else if (pipeline.type() == 1) {
        reply = chat(pipeline, transcript);
    } else {
        pipeline.errors().failed("pipeline", "Reply", "UnknownType",
                                 "type " + std::to_string(pipeline.type()) +
                                     " selects neither translation (0) nor the companion (1)",
                                 false);
    }
    if (!reply && !pipeline.cancelled()) {
        // The user's words, once per result and target: the operator's line is the failure's
        // own, once an episode (ServiceErrors).
        speechLog().d(pipeline.name(), "failed to translate or chat [%s]", transcript.c_str());
    }
    return reply;
}

}  // namespace AwsServices
