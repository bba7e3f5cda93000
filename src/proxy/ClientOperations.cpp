#include "proxy/ClientOperations.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/ClientDescriptor.h"
#include "proxy/ConnectionLoops.h"
#include "shared/ILogger.h"
#include "shared/Metrics.h"
#include "shared/Utilities.h"
#include "speech/AwsServices.h"
#include "speech/ReadingRules.h"
#include "speech/ResultMessages.h"

namespace {

constexpr const char* kTag = "T1";

PipelineServices gPipelineServices = defaultPipelineServices();

uint16_t markerFromFlags(uint16_t flags) {
    if (flags & 1) return 1;
    if (flags & 2) return 2;
    return 0;
}

void handlePushPcm(ClientDescriptor* client, uint16_t flags, const unsigned char* payload, size_t length) ON_LOOP {
    size_t textLength = 0;
    if (!splitTextPrefixed(payload, length, &textLength)) {
        globalLogger->w(kTag, "push PCM payload of %zu bytes has no text terminator - dropped", length);
        return;
    }
    metrics::Registry& figures = metrics::registry();
    figures.audioInFrames.add();
    figures.audioInBytes.add(length - textLength - 1);
    if (client->pipeline != nullptr) {
        client->figures.audioInBytes.fetch_add(length - textLength - 1, std::memory_order_relaxed);
    }
    pushPcmToPipeline(client, payload + textLength + 1, length - textLength - 1, markerFromFlags(flags));
}

// Counts one message of pipeline output by what it is, for the daemon and for the session.
// The JSON messages are written with their keys in order, so each kind is known by its
// first member.
void countOutput(ClientDescriptor::SessionFigures& session, unsigned short type, const unsigned char* data,
                 unsigned long length) {
    metrics::Registry& figures = metrics::registry();
    constexpr auto relaxed = std::memory_order_relaxed;
    if (type == 4) {
        figures.audioOutBytes.add(length);
        session.audioOutBytes.fetch_add(length, relaxed);
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    if (text.rfind("{\"caption\":", 0) == 0) {
        figures.captions.add();
        session.captions.fetch_add(1, relaxed);
    } else if (text.rfind("{\"subtype\":\"transcription\"", 0) == 0) {
        if (text.find("\"stage\":\"final\"") != std::string_view::npos) {
            figures.transcriptsFinal.add();
            session.finals.fetch_add(1, relaxed);
        } else {
            figures.transcriptsPartial.add();
        }
    } else if (text.find("\"type\":\"error\"") != std::string_view::npos) {
        figures.errorMessages.add();
        session.errors.fetch_add(1, relaxed);
    }
}

// The pipeline as the session's closing line names it: "en-US to de-DE,fr-FR".
std::string describePipeline(const nlohmann::json& parameters) {
    std::string shown = "?";
    const auto source = parameters.find("source");
    if (source != parameters.end() && source->is_string()) shown = source->get<std::string>();
    std::string targets;
    const auto list = parameters.find("targets");
    if (list != parameters.end() && list->is_array()) {
        for (const nlohmann::json& target : *list) {
            if (!target.is_object() || !target.contains("language") || !target["language"].is_string()) continue;
            if (!targets.empty()) targets += ',';
            targets += target["language"].get<std::string>();
        }
    }
    return shown + " to " + (targets.empty() ? std::string("no target") : targets);
}

// Texts are not processed. A client sending them in a stream would have each one copied
// into the log (more bytes than it sent), so the first of an episode is logged with its
// text and the others only counted, until the episode ends: after kTextEpisodeMs, when the
// connection gains or loses its pipeline, or when it ends.
constexpr int64_t kTextEpisodeMs = 60000;

void handlePushText(ClientDescriptor* client, const unsigned char* payload, size_t length) ON_LOOP {
    const int kind = client->pipeline != nullptr ? 1 : 2;
    const int64_t now = steadyMilliseconds();
    if (client->textEpisode == kind && now - client->textEpisodeStartMs < kTextEpisodeMs) {
        ++client->textsUntold;
        return;
    }
    closeTextEpisode(client);
    client->textEpisode = kind;
    client->textEpisodeStartMs = now;
    const char* text = reinterpret_cast<const char*>(payload);
    const std::string copy(text, strnlen(text, length));
    // The texts name handler functions this code no longer has: kept on purpose, operators'
    // alerts match them (as for the handle_OP_ lines below).
    if (client->pipeline != nullptr) {
        globalLogger->f(kTag, "handle_OP_PUSH_PIPELINE_TEXT is not implemented at this time - would have processed [%s]",
                        copy.c_str());
    } else {
        globalLogger->w(kTag, "handle_OP_PUSH_PIPELINE_TEXT has no pipeline to push to");
    }
}

void failCreate(ClientDescriptor* client) ON_LOOP {
    globalLogger->e(kTag, "createPipeline failed - closing socket");
    client->netError.store(true);
}

void deliverOnLoop(ClientDescriptor* client, unsigned short type, const unsigned char* data, unsigned long length,
                   const char* text, unsigned short index) ON_LOOP;

// A client that set "wantErrors": true in its create request is told why the creation was
// refused, in an error message on the request's idx, before its connection closes. Without
// the member it is told nothing, as before: the closing is its answer.
struct RefusalNotice {
    bool wanted = false;
    uint16_t index = 0;
};

RefusalNotice refusalNoticeFor(const nlohmann::json& parameters) {
    RefusalNotice notice;
    // Only a literal true, as for the pipeline's own error messages.
    const auto member = parameters.is_object() ? parameters.find("wantErrors") : parameters.end();
    notice.wanted = parameters.is_object() && member != parameters.end() && member->is_boolean() && member->get<bool>();
    notice.index = AwsServices::readIndex(parameters, "idx");
    return notice;
}

// Refusals for what the client asked carry their reason; one of the daemon's own set-up (its
// credentials, its configuration, no memory) says only that: the log has the rest.
struct Refusal {
    const char* error = "CreationFailed";
    std::string message = "the daemon could not set up the pipeline";
};

void refuseCreate(ClientDescriptor* client, const RefusalNotice& notice, const Refusal& refusal) ON_LOOP {
    if (notice.wanted && !client->netError.load() && client->owner != nullptr) {
        const std::string json = AwsServices::errorMessage("pipeline", refusal.error, refusal.message, false);
        deliverOnLoop(client, 9, reinterpret_cast<const unsigned char*>(json.data()), json.size(), "", notice.index);
        // The connection closes at the end of this turn: the message goes now.
        client->owner->flushAtTurnEnd(client);
    }
    failCreate(client);
}

}  // namespace

void closeTextEpisode(ClientDescriptor* client) ON_LOOP {
    const size_t untold = client->textsUntold;
    const int kind = client->textEpisode;
    client->textEpisode = 0;
    client->textsUntold = 0;
    if (untold == 0) return;
    if (kind == 1) {
        globalLogger->f(kTag, "handle_OP_PUSH_PIPELINE_TEXT is not implemented at this time - %zu more texts not processed",
                        untold);
    } else {
        globalLogger->w(kTag, "handle_OP_PUSH_PIPELINE_TEXT has no pipeline to push to - %zu more texts dropped", untold);
    }
}

PipelineServices defaultPipelineServices() {
    return {&AwsServices::createPipeline, &AwsServices::destroyPipeline, &AwsServices::creationMayWait};
}
void setPipelineServices(const PipelineServices& services) { gPipelineServices = services; }

void dispatchClientMessage(ClientDescriptor* client, const MessageBuffer* buffer) {
    MessageHeader header;
    std::memcpy(&header, buffer->data, sizeof header);
    const unsigned char* payload = buffer->data + kMessageHeaderSize;
    const size_t length = std::min<size_t>(header.length, buffer->length - kMessageHeaderSize);

    switch (header.opCode) {
    case OP_CREATE_PIPEPLINE:
        globalLogger->d(kTag, "handle_OP_CREATE_PIPEPLINE");
        createPipeline(reinterpret_cast<const char*>(payload), length, client);
        break;
    case OP_DESTROY_PIPEPLINE:
        globalLogger->d(kTag, "handle_OP_DESTROY_PIPEPLINE");
        destroyClientPipeline(client);
        break;
    case OP_PUSH_PIPELINE_PCM:
        handlePushPcm(client, header.flags, payload, length);
        break;
    case OP_NOOP:
        break;
    case OP_PCM_MARKER_1:
        pushPcmToPipeline(client, nullptr, 0, 1);
        break;
    case OP_PCM_MARKER_2:
        pushPcmToPipeline(client, nullptr, 0, 2);
        break;
    case OP_PUSH_PIPELINE_TEXT:
        handlePushText(client, payload, length);
        break;
    default:
        globalLogger->w(kTag, "unsupported op code %u", static_cast<unsigned>(header.opCode));
        client->netError.store(true);
        break;
    }
}

namespace {

// Why a creation threw, on one line: the exception's text without what a parse error quotes
// of the request.
std::string creationProblem(const std::exception& error) {
    std::string text = error.what();
    const size_t quote = text.find("; last read: ");
    if (quote != std::string::npos) text.erase(quote);
    return text;
}

// What a client is told of a creation that threw. The JSON library's errors come from the
// request's required members: the daemon's configuration was checked when it started.
Refusal refusalFor(const std::exception& error) {
    Refusal refusal;
    if (const auto* refused = dynamic_cast<const AwsServices::CreationRefused*>(&error)) {
        refusal.error = refused->error();
        refusal.message = creationProblem(error);
    } else if (dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) {
        refusal.error = "InvalidRequest";
        refusal.message = "the create request is malformed: " + creationProblem(error);
    }
    return refusal;
}

void logCreationException(const std::string& reason) {
    // The line operators' alerts know, with the reason after it.
    if (reason.empty()) {
        globalLogger->e(kTag, "createPipeline exception");
    } else {
        globalLogger->e(kTag, "createPipeline exception: %s", reason.c_str());
    }
}

// Loop: the created pipeline joins its connection and starts, or the creation failed.
void attachCreated(ClientDescriptor* client, AwsServices::IPipeline* pipeline, bool threw, const std::string& reason,
                   std::string shown, const RefusalNotice& notice, const Refusal& refusal) ON_LOOP {
    if (pipeline == nullptr) {
        if (!threw) globalLogger->e(kTag, "AwsServices::createPipeline failed");
        logCreationException(reason);
        refuseCreate(client, notice, refusal);
        return;
    }
    client->pipeline = pipeline;
    client->pipelineShown = std::move(shown);
    client->addReference();
    metrics::registry().pipelinesOpen.add();
    pipeline->setUserData(client);
    pipeline->setInputFlow(client);
    if (client->ended) {
        // The connection closed while the pipeline was being made: it goes at once.
        client->owner->tearDownPipeline(client);
        return;
    }
    try {
        pipeline->start();
    } catch (const std::exception& error) {
        logCreationException(creationProblem(error));
        refuseCreate(client, notice, Refusal{});
    } catch (...) {
        logCreationException("");
        refuseCreate(client, notice, Refusal{});
    }
}

}  // namespace

void createPipeline(const char* text, size_t length, ClientDescriptor* client) {
    if (client->pipeline != nullptr) {
        globalLogger->w(kTag, "pipeline already exists");
        // Read only to learn whether the client asked to be told: its errors are not logged.
        const nlohmann::json parameters = nlohmann::json::parse(text, text + strnlen(text, length), nullptr, false);
        refuseCreate(client, refusalNoticeFor(parameters),
                     Refusal{"PipelineExists", "the connection has a pipeline already: destroy it first"});
        return;
    }
    if (client->netError.load()) {
        // The connection is closing; a pipeline made now would have no one to destroy it.
        globalLogger->d(kTag, "createPipeline ignored - connection is closing");
        return;
    }
    nlohmann::json parameters;
    try {
        parameters = nlohmann::json::parse(text, text + strnlen(text, length));
    } catch (const std::exception& error) {
        logCreationException(creationProblem(error));
        failCreate(client);
        return;
    }
    std::string shown = describePipeline(parameters);
    const RefusalNotice notice = refusalNoticeFor(parameters);
    const PipelineServices services = gPipelineServices;
    if (services.creationMayWait != nullptr && services.creationMayWait() && client->owner != nullptr) {
        // The credentials are still to be fetched: that may take the network a while.
        struct Made {
            AwsServices::IPipeline* pipeline = nullptr;
            bool threw = false;
            std::string reason;
            Refusal refusal;
        };
        auto made = std::make_shared<Made>();
        EventLoop* loop = client->loop;
        client->owner->runAside(
            client,
            [services, parameters = std::move(parameters), made, loop] {
                try {
                    made->pipeline = services.create(parameters, &mypipelineConsumer, loop);
                } catch (const std::exception& error) {
                    made->threw = true;
                    made->reason = creationProblem(error);
                    made->refusal = refusalFor(error);
                } catch (...) {
                    made->threw = true;
                }
            },
            [client, made, shown = std::move(shown), notice]() ON_LOOP mutable {
                attachCreated(client, made->pipeline, made->threw, made->reason, std::move(shown), notice,
                              made->refusal);
            });
        return;
    }
    AwsServices::IPipeline* pipeline = nullptr;
    bool threw = false;
    std::string reason;
    Refusal refusal;
    try {
        pipeline = services.create(parameters, &mypipelineConsumer, client->loop);
    } catch (const std::exception& error) {
        threw = true;
        reason = creationProblem(error);
        refusal = refusalFor(error);
    } catch (...) {
        threw = true;
    }
    attachCreated(client, pipeline, threw, reason, std::move(shown), notice, refusal);
}

void pushPcmToPipeline(ClientDescriptor* client, const unsigned char* pcm, size_t count, uint16_t marker) {
    if (client->pipeline == nullptr) {
        globalLogger->w(kTag, "pushPcmToPipeline has no pipeline to push to");
        return;
    }
    client->pipeline->pushPcm(pcm, count, 0, marker);
}

void destroyClientPipeline(ClientDescriptor* client) {
    if (client->pipeline == nullptr) return;
    client->owner->tearDownPipeline(client);
}

void stopAndDestroyPipeline(AwsServices::IPipeline* pipeline) {
    try {
        pipeline->stop();
    } catch (const std::exception& failure) {
        // Detached and handed back all the same: nothing of it may call a connection that goes.
        globalLogger->e(kTag, "pipeline stop failed (%s)", failure.what());
    }
    pipeline->setUserData(nullptr);
    gPipelineServices.destroy(pipeline);
    metrics::registry().pipelinesOpen.sub();
}

void releaseOrphanedPipeline(AwsServices::IPipeline* pipeline) { stopAndDestroyPipeline(pipeline); }

namespace {

void deliverOnLoop(ClientDescriptor* client, unsigned short type, const unsigned char* data, unsigned long length,
                   const char* text, unsigned short index) ON_LOOP {
    if (client->netError.load()) return;
    const size_t textLength = std::strlen(text);
    if (textLength + 1 + kMaxDataChunk > kMaxPayload) {
        globalLogger->e(kTag, "pipeline output does not fit a message - dropped");
        return;
    }
    countOutput(client->figures, type, data, length);
    for (unsigned long offset = 0; offset < length && !client->netError.load();) {
        const size_t chunk = std::min<unsigned long>(length - offset, kMaxDataChunk);
        unsigned char header[kMessageHeaderSize];
        buildMessageHeader(header, 0, type, index, static_cast<uint16_t>(chunk + textLength + 1));
        try {
            client->owner->sendToClient(client, {{header, kMessageHeaderSize},
                                                 {reinterpret_cast<const unsigned char*>(text), textLength + 1},
                                                 {data + offset, chunk}});
        } catch (const std::bad_alloc&) {
            // Nothing may escape into the pipeline; the client loses its output.
            ConnectionLoops::cutOff(client);
            return;
        }
        offset += chunk;
    }
}

// A call from a thread other than the connection's loop: the output is copied and appended
// there, after what was carried before it.
void carryToLoop(ClientDescriptor* client, unsigned short type, const unsigned char* data, unsigned long length,
                 const char* text, unsigned short index) {
    try {
        auto bytes = std::make_shared<std::vector<unsigned char>>(data, data + length);
        client->addReference();
        std::shared_ptr<ClientDescriptor> hold(client, [](ClientDescriptor* c) { c->releaseReference(); });
        client->loop->post([hold, type, bytes, label = std::string(text), index]() ON_LOOP {
            deliverOnLoop(hold.get(), type, bytes->data(), bytes->size(), label.c_str(), index);
        });
    } catch (const std::bad_alloc&) {
        globalLogger->e(kTag, "no memory to carry pipeline output to its connection - dropped");
    }
}

}  // namespace

void mypipelineConsumer(AwsServices::IPipeline* pipeline, unsigned short type, const unsigned char* data,
                        unsigned long length, const char* text, unsigned short index) {
    if (length == 0 || data == nullptr) return;
    auto* client = static_cast<ClientDescriptor*>(pipeline->getUserData());
    if (client == nullptr) return;
    if (text == nullptr) text = "";
    if (!client->loop->onLoopThread()) return carryToLoop(client, type, data, length, text, index);
    eventLoopRole.assertActing();
    deliverOnLoop(client, type, data, length, text, index);
}
