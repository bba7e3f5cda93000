#include "speech/AwsServices.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <list>
#include <stdexcept>

#include "aws/CredentialChain.h"
#include "aws/Secrets.h"
#include "shared/TaskExecutor.h"
#include "shared/ThreadSafety.h"
#include "shared/Utilities.h"
#include "shared/WorkerPool.h"
#include "speech/Pipeline.h"
#include "speech/ReadingRules.h"
#include "speech/ServiceErrors.h"
#include "speech/ServiceState.h"

namespace AwsServices {
namespace {

// Written by initialize before any client is accepted, read-only afterwards.
nlohmann::json configurationCopy;

// A pipeline is released outside it.
Mutex registryMutex;
std::list<IPipeline*> pipelines GUARDED_BY(registryMutex);
size_t pipelineTotal GUARDED_BY(registryMutex) = 0;

// Tests replace the factory between pipelines.
Mutex factoryMutex;
std::shared_ptr<awswire::ClientFactory> factoryOverride GUARDED_BY(factoryMutex);

// Created by initialize, stopped and released by shutdown (after every pipeline).
std::unique_ptr<WorkerPool> replyThreads;

// settings.aws.replyThreads: 1..256; anything else keeps the default, twice the cores the
// process may use (at least 4): reply steps mostly wait for a service.
size_t replyThreadCount(const nlohmann::json& config) {
    const nlohmann::json* aws = findMember(config, {"settings", "aws"});
    if (aws != nullptr && aws->contains("replyThreads")) {
        const nlohmann::json& value = (*aws)["replyThreads"];
        if (value.is_number_integer() && value.get<int64_t>() >= 1 && value.get<int64_t>() <= 256) {
            return static_cast<size_t>(value.get<int64_t>());
        }
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    return std::max<size_t>(4, 2 * static_cast<size_t>(std::max(cores, 1)));
}

TaskExecutor& awsMainQ() {
    static TaskExecutor executor;
    return executor;
}

class NullLogger : public ILogger {
public:
    void d(const char*, const char*, ...) override {}
    void i(const char*, const char*, ...) override {}
    void w(const char*, const char*, ...) override {}
    void e(const char*, const char*, ...) override {}
    void f(const char*, const char*, ...) override {}
};

void registerPipeline(IPipeline* pipeline) {
    MutexLock lock(registryMutex);
    pipelines.push_back(pipeline);
    ++pipelineTotal;
}

// Unlinks the pipeline if it is registered; true when it was.
bool unregisterPipeline(IPipeline* pipeline) {
    MutexLock lock(registryMutex);
    for (auto it = pipelines.begin(); it != pipelines.end(); ++it) {
        if (*it == pipeline) {
            pipelines.erase(it);
            --pipelineTotal;
            return true;
        }
    }
    return false;
}

// settings.aws.<service>.requestTimeoutSecs: a positive number of seconds (fractions
// allowed) replaces the default; anything else keeps it.
void readRequestTimeout(const nlohmann::json& aws, const char* service, long& timeoutMs) {
    const nlohmann::json* settings = findMember(aws, {service});
    if (settings == nullptr || !settings->contains("requestTimeoutSecs")) {
        return;
    }
    const nlohmann::json& value = (*settings)["requestTimeoutSecs"];
    constexpr double kLongestSecs = 86400;
    if (value.is_number() && value.get<double>() > 0) {
        timeoutMs = static_cast<long>(std::min(value.get<double>(), kLongestSecs) * 1000 + 0.5);
        timeoutMs = std::max(timeoutMs, 1L);
    }
}

IPipeline* firstPipeline() {
    MutexLock lock(registryMutex);
    return pipelines.empty() ? nullptr : pipelines.front();
}

}  // namespace

const nlohmann::json& configuration() { return configurationCopy; }

// ---- credentials from the standard chain, shared by every pipeline ----
namespace {

// Pipelines keep their own references through their client configuration.
Mutex chainMutex;
std::shared_ptr<awswire::CredentialsProvider> chainProvider GUARDED_BY(chainMutex);
// A failed lookup is not repeated by every creation: the next waits for a back-off (1 s
// doubling to 2 min); creations before then fail at once with the last reason.
int chainFailures GUARDED_BY(chainMutex) = 0;
std::chrono::steady_clock::time_point chainNotBefore GUARDED_BY(chainMutex);
std::string chainLastError GUARDED_BY(chainMutex);

// Cancels the lookup under way at shutdown; its own lock, since the lookup holds chainMutex.
Mutex cancelMutex;
std::shared_ptr<awswire::FetchCancel> chainCancel GUARDED_BY(cancelMutex) = std::make_shared<awswire::FetchCancel>();

std::shared_ptr<awswire::FetchCancel> currentChainCancel() {
    MutexLock lock(cancelMutex);
    return chainCancel;
}

void resetChainState() REQUIRES(chainMutex) {
    chainProvider.reset();
    chainFailures = 0;
    chainNotBefore = {};
    chainLastError.clear();
}

// settings.aws.authentication.provider: "configuration" (absent) or "chain"; anything else
// is a creation error, so a typo never silently falls back to other credentials.
std::string credentialProviderSetting(const nlohmann::json& config) {
    const nlohmann::json* authentication = findMember(config, {"settings", "aws", "authentication"});
    if (authentication == nullptr || !authentication->is_object() || !authentication->contains("provider"))
        return "configuration";
    const std::string provider = authentication->at("provider").get<std::string>();
    if (provider != "configuration" && provider != "chain")
        throw std::invalid_argument("settings.aws.authentication.provider must be \"configuration\" or \"chain\"");
    return provider;
}

std::shared_ptr<awswire::CredentialsProvider> sharedChainProvider(awswire::ChainSettings settings, const char* tag) {
    MutexLock lock(chainMutex);
    if (chainProvider) return chainProvider;
    const auto now = std::chrono::steady_clock::now();
    if (chainFailures > 0 && now < chainNotBefore) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(chainNotBefore - now).count() + 1;
        throw std::runtime_error(chainLastError + "; looked up again in " + std::to_string(left) + " s");
    }
    awswire::TimedCredentials first;
    std::string error;
    settings.cancel = currentChainCancel();
    std::unique_ptr<awswire::CredentialsFetcher> fetcher = awswire::resolveCredentialChain(settings, first, error);
    if (!fetcher) {
        error = awswire::redactSecrets(error);
        // One line per episode of failed lookups; the creations it fails say so themselves.
        if (chainFailures == 0) {
            speechLog().e(tag, "%s: %s", "setupAws", error.c_str());
        } else {
            speechLog().d(tag, "%s: %s", "setupAws", error.c_str());
        }
        const int doublings = std::min(chainFailures, 7);
        chainNotBefore = now + std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1 << doublings),
                                                                             std::chrono::minutes(2));
        ++chainFailures;
        chainLastError = error;
        throw std::runtime_error(error);
    }
    chainFailures = 0;
    awswire::RefreshTiming timing;
    timing.errorLine = [](const std::string& line) {
        speechLog().e("awswire", "%s", awswire::redactSecrets(line).c_str());
    };
    chainProvider = std::make_shared<awswire::CredentialsProvider>(std::move(fetcher), std::move(first), timing);
    return chainProvider;
}

}  // namespace

bool creationMayWait() {
    try {
        if (credentialProviderSetting(configurationCopy) != "chain") return false;
    } catch (...) {
        return false;  // the creation fails at once
    }
    // Asked on a loop: a resolution under way holds the lock across its network calls, and
    // a creation that finds it held would wait for it.
    if (!chainMutex.try_lock()) return true;
    const bool resolved = chainProvider != nullptr;
    chainMutex.unlock();
    return !resolved;
}

namespace {

void setupChainCredentials(Pipeline& pipeline, const nlohmann::json& config) {
    const nlohmann::json* aws = findMember(config, {"settings", "aws"});
    const nlohmann::json* authentication = findMember(config, {"settings", "aws", "authentication"});
    awswire::ChainSettings settings;
    settings.region = authentication != nullptr ? readText(*authentication, "region") : "";
    settings.caFile = aws != nullptr ? readText(*aws, "caFile") : "";
    settings.region = awswire::chainRegion(settings);
    if (settings.region.empty())
        throw std::runtime_error("no aws region: set settings.aws.authentication.region, AWS_REGION or a profile's region");
    std::shared_ptr<awswire::CredentialsProvider> provider = sharedChainProvider(settings, pipeline.name());
    speechLog().i(pipeline.name(), "%s using aws credentials from %s", "setupAws", provider->name().c_str());
    // The clients sign with the provider's current credentials; no fixed ones are kept.
    pipeline._credentials = std::make_unique<awswire::Credentials>();
    pipeline._clientConfiguration = std::make_unique<awswire::ClientConfiguration>();
    pipeline._clientConfiguration->region = settings.region;
    pipeline._clientConfiguration->credentialsSource = provider;
}

}  // namespace

std::shared_ptr<awswire::ClientFactory> clientFactory() {
    MutexLock lock(factoryMutex);
    return factoryOverride ? factoryOverride : awswire::wireClientFactory();
}

ILogger& speechLog() {
    static NullLogger silent;
    ILogger* logger = globalLogger;
    return logger != nullptr ? *logger : silent;
}

std::string timestampPrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%FT%TZ", &utc);
    return std::string(text, length) + " ->> ";
}

WorkerPool* replyPool() { return replyThreads.get(); }

void initialize(TaskExecutor* /*callerExecutor*/, const nlohmann::json& configuration) {
    configurationCopy = configuration;
    {
        MutexLock lock(cancelMutex);
        if (chainCancel->cancelled()) chainCancel = std::make_shared<awswire::FetchCancel>();
    }
    {
        MutexLock lock(chainMutex);
        resetChainState();
    }
    if (!replyThreads) {
        const size_t wanted = replyThreadCount(configuration);
        // Threads come as replies need them: an idle daemon keeps none.
        replyThreads = std::make_unique<WorkerPool>("replies", wanted);
        // A companion's or a voice's megabyte reply is read and built on these threads; what
        // a burst of them leaves at the top of the threads' arenas goes back once it is over.
        replyThreads->setIdleTask(releaseArenaTop);
        replyThreads->startOnDemand();
    }
    awsMainQ().setName("awsMainQ");
    awsMainQ().start(0);
}

void stopCredentials() {
    currentChainCancel()->cancel();
    std::shared_ptr<awswire::CredentialsProvider> provider;
    {
        // Free soon: the lookup that may hold it was just cancelled.
        MutexLock lock(chainMutex);
        provider = chainProvider;
    }
    if (provider) provider->stop();
}

void shutdown() {
    // Pipelines being stopped must not wait for a credential source that does not answer.
    stopCredentials();
    while (IPipeline* pipeline = firstPipeline()) {
        // A pipeline whose connection has not stopped it yet still has its thread; it must
        // be stopped before it can be destroyed.
        pipeline->stop();
        if (unregisterPipeline(pipeline)) {
            pipeline->releaseReference();
        }
    }
    {
        MutexLock lock(chainMutex);
        resetChainState();
    }
    if (replyThreads) {
        replyThreads->stop();
        replyThreads.reset();
    }
    awsMainQ().stopAccepting();
    awsMainQ().stop();
}

void setupAws(Pipeline& pipeline) {
    const nlohmann::json& config = configurationCopy;
    pipeline._sdkOptions = std::make_unique<SdkOptions>();
    const nlohmann::json* logging = findMember(config, {"settings", "aws", "logging"});
    pipeline._sdkOptions->logLevel = logging != nullptr ? readInt(*logging, "level") : 0;
    awswire::initApi(pipeline._sdkOptions->logLevel);
    pipeline._sdkOptions->apiInitialised = true;
    const nlohmann::json* aws = findMember(config, {"settings", "aws"});
    if (credentialProviderSetting(config) == "chain") {
        setupChainCredentials(pipeline, config);
    } else {
        speechLog().i(pipeline.name(), "%s using aws credentials from configuration file", "setupAws");
        const nlohmann::json& authentication = config.at("settings").at("aws").at("authentication");
        auto credentials = std::make_unique<awswire::Credentials>();
        credentials->accessKeyId = authentication.at("accessKey").get<std::string>();
        credentials->secretKey = authentication.at("secretKey").get<std::string>();
        credentials->sessionToken = readText(authentication, "sessionToken");
        awswire::rememberCredentialSecrets(*credentials);
        pipeline._credentials = std::move(credentials);

        pipeline._clientConfiguration = std::make_unique<awswire::ClientConfiguration>();
        pipeline._clientConfiguration->region = authentication.at("region").get<std::string>();
    }
    pipeline._clientConfiguration->endpointOverride = readText(*aws, "endpointOverride");
    // Certificates to trust instead of the system's store (an endpoint with a private CA).
    pipeline._clientConfiguration->caFile = readText(*aws, "caFile");
    readRequestTimeout(*aws, "translate", pipeline._clientConfiguration->translateRequestTimeoutMs);
    readRequestTimeout(*aws, "polly", pipeline._clientConfiguration->pollyRequestTimeoutMs);
}

IPipeline* createPipeline(const nlohmann::json& parameters, PipelineConsumer consumer, EventLoop* loop) {
    if (loop == nullptr) {
        throw std::invalid_argument("a pipeline needs the event loop it lives on");
    }
    // Until it is registered the pipeline is owned here; a failed creation deletes it,
    // which releases its clients and its wire set-up.
    auto pipeline = std::make_unique<Pipeline>(consumer, loop);
    pipeline->create(parameters);
    pipeline->addReference();
    registerPipeline(pipeline.get());
    return pipeline.release();
}

void destroyPipeline(IPipeline* pipeline) {
    if (pipeline == nullptr) {
        return;
    }
    unregisterPipeline(pipeline);
    pipeline->releaseReference();
}

size_t pipelineCount() {
    MutexLock lock(registryMutex);
    return pipelineTotal;
}

void setClientFactory(std::shared_ptr<awswire::ClientFactory> factory) {
    MutexLock lock(factoryMutex);
    factoryOverride = std::move(factory);
}

}  // namespace AwsServices
