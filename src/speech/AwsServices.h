// Entry points of the speech services: start-up and shutdown of their process-wide state
// (configuration copy, pipeline registry, the "awsMainQ" executor, the reply pool) and the
// creation and destruction of pipelines. initialize and shutdown are called on the daemon's
// main executor thread; createPipeline on a connection's loop (on a teardown thread while
// the credential chain is still to be resolved), destroyPipeline on a teardown thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/IPipeline.h"

class EventLoop;
class TaskExecutor;
namespace awswire {
class ClientFactory;
}

namespace AwsServices {

// Takes a deep copy of the configuration document and starts "awsMainQ".
void initialize(TaskExecutor* callerExecutor, const nlohmann::json& configuration);
// Stops and releases every registered pipeline, then stops "awsMainQ".
void shutdown();
// The process is stopping: a credential lookup or renewal under way gives up at once, and
// later ones fail at once, so nothing waits for a silent credential source. Any thread;
// shutdown does it too.
void stopCredentials();

// A creation refused for what the client asked, not for the daemon's own set-up: what()
// says why, error() names the refusal for a client that asked for error messages.
class CreationRefused : public std::invalid_argument {
public:
    CreationRefused(const char* error, const std::string& reason) : std::invalid_argument(reason), error_(error) {}
    const char* error() const { return error_; }

private:
    const char* error_;  // a literal
};

// Builds, registers and returns a pipeline (never null) from the create-pipeline object, or
// throws: CreationRefused for a request the services cannot serve (an unknown source
// language), the JSON library's exception for a malformed object or missing configuration. The
// pipeline lives on loop (the calling connection's event loop; it must be running and
// outlive the pipeline, or stop first): start and pushPcm are called there.
IPipeline* createPipeline(const nlohmann::json& parameters, PipelineConsumer consumer, EventLoop* loop);
// True while a creation may have to wait for the network: the credential chain is
// configured and not resolved yet. Any thread.
bool creationMayWait();

// Unregisters the pipeline and releases the registry's reference (which destroys it).
void destroyPipeline(IPipeline* pipeline);

// Number of registered pipelines.
size_t pipelineCount();

// Replaces the factory of service clients (tests install in-memory doubles); null restores
// the wire clients.
void setClientFactory(std::shared_ptr<awswire::ClientFactory> factory);

}  // namespace AwsServices
