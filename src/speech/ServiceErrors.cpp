#include "speech/ServiceErrors.h"

#include "speech/Pipeline.h"
#include "speech/ServiceState.h"

namespace AwsServices {

void ServiceErrors::failed(const char* service, const char* operation, const awswire::AwsError& error, bool retrying) {
    failed(service, operation, error.exceptionName, error.message, retrying);
}

void ServiceErrors::failed(const char* service, const char* operation, const std::string& reason,
                           const std::string& message, bool retrying) {
    std::lock_guard<std::mutex> lock(mutex_);
    speechLog().e(pipeline_.name(), "%s %s failed: %s: %s%s", service, operation, reason.c_str(), message.c_str(),
                  retrying ? " (retrying)" : "");
}

void ServiceErrors::recovered(const char* /*service*/) {}

}  // namespace AwsServices
