// The factory of the wire clients and the process-wide set-up of the wire layer.
#include <memory>
#include <stdexcept>

#include "aws/H2StreamClient.h"
#include "aws/HttpTransport.h"
#include "aws/PollyWireClient.h"
#include "aws/ServiceClients.h"
#include "aws/TranslateWireClient.h"
#include "aws/WireLog.h"
#include "shared/ThreadSafety.h"

namespace awswire {
namespace {

class WireClientFactory final : public ClientFactory {
public:
    std::unique_ptr<TranscribeStreamingClient> createTranscribeStreaming(const Credentials& credentials,
                                                                         const ClientConfiguration& config) override {
        // Streams run on their owner's event loop and nowhere else: without one there is no
        // thread for the call's I/O and callbacks, which is the caller's mistake.
        if (config.streamLoop == nullptr)
            throw std::invalid_argument("a Transcribe stream needs an event loop: ClientConfiguration::streamLoop is not set");
        return std::make_unique<H2StreamClient>(credentials, config);
    }
    std::unique_ptr<TranslateClient> createTranslate(const Credentials& credentials,
                                                     const ClientConfiguration& config) override {
        return std::make_unique<TranslateWireClient>(credentials, config);
    }
    std::unique_ptr<PollyClient> createPolly(const Credentials& credentials,
                                             const ClientConfiguration& config) override {
        return std::make_unique<PollyWireClient>(credentials, config);
    }
};

Mutex gApiMutex;
int gApiUsers GUARDED_BY(gApiMutex) = 0;

}  // namespace

std::shared_ptr<ClientFactory> wireClientFactory() { return std::make_shared<WireClientFactory>(); }

// libcurl's global state (Translate, Polly, STS) is set up once and kept for the life of the
// process: tearing it down while another user's client might still run is never safe, and
// it holds little.
void initApi(int logLevel) {
    ensureCurlGlobalInit();
    MutexLock lock(gApiMutex);
    ++gApiUsers;
    setWireLogLevel(logLevel);
}

void shutdownApi() {
    MutexLock lock(gApiMutex);
    if (gApiUsers > 0 && --gApiUsers == 0) setWireLogLevel(0);
}

}  // namespace awswire
