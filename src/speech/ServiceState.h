// Internal view of the speech services' process-wide state for the pipeline code: the
// configuration copy (written once by initialize, read-only afterwards, so any thread may
// read it), the factory of service clients, the logger and the standard-error report.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/AwsError.h"
#include "aws/ServiceClients.h"
#include "shared/ILogger.h"

class WorkerPool;

namespace AwsServices {

class Pipeline;

const nlohmann::json& configuration();
std::shared_ptr<awswire::ClientFactory> clientFactory();

// Starts the wire layer for the pipeline and fills its options, credentials and client
// configuration from the configuration copy. Throws the JSON library's exception when an
// authentication value is missing or not a string.
void setupAws(Pipeline& pipeline);

// The process-wide pool that runs the pipelines' reply steps and voice listings (null
// between shutdown and the next initialize). Sized by settings.aws.replyThreads.
WorkerPool* replyPool();

// globalLogger, or a logger that drops every line while none is installed.
ILogger& speechLog();

// The current UTC time as "%FT%TZ" followed by " ->> ".
std::string timestampPrefix();

}  // namespace AwsServices
