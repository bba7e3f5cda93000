// Entry points of the speech services: start-up and shutdown of their process-wide state
// (configuration copy, pipeline registry, the "awsMainQ" executor) and the creation and
// destruction of pipelines. initialize, shutdown, createPipeline and destroyPipeline are
// called on the daemon's main executor thread, one at a time.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "speech/IPipeline.h"

class TaskExecutor;
namespace awswire {
class ClientFactory;
}

namespace AwsServices {

// Takes a deep copy of the configuration document and starts "awsMainQ".
void initialize(TaskExecutor* callerExecutor, const nlohmann::json& configuration);
// Stops and releases every registered pipeline, then stops "awsMainQ".
void shutdown();

// Builds, registers and returns a pipeline (never null) from the create-pipeline object, or
// throws the JSON library's exception for a malformed object or missing configuration.
IPipeline* createPipeline(const nlohmann::json& parameters, PipelineConsumer consumer);
// Unregisters the pipeline and releases the registry's reference (which destroys it).
void destroyPipeline(IPipeline* pipeline);

// Number of registered pipelines.
size_t pipelineCount();

// Replaces the factory of service clients (tests install in-memory doubles); null restores
// the wire clients.
void setClientFactory(std::shared_ptr<awswire::ClientFactory> factory);

}  // namespace AwsServices
