#include "localaws/Fixture.h"

#include "localaws/Server.h"

namespace localaws {

namespace {

ServerOptions serverOptions(const FixtureOptions& o) {
    ServerOptions s;
    s.host = o.host;
    s.port = o.port;
    s.credentials = Credentials{o.accessKey, o.secretKey, o.region};
    s.certFile = o.certFile;
    s.keyFile = o.keyFile;
    s.keepAudio = true;
    s.identity.issuedTtlSeconds = o.issuedTtlSeconds;
    s.identity.containerToken = o.containerToken;
    s.engines = o.engines;
    return s;
}

}  // namespace

Fixture::Fixture(FixtureOptions options)
    : options_(std::move(options)), server_(std::make_unique<Server>(serverOptions(options_))) {
    server_->script().set(options_.script);
}

Fixture::~Fixture() { stop(); }

void Fixture::start() { server_->start(); }

void Fixture::stop() { server_->stop(); }

uint16_t Fixture::port() const { return server_->port(); }

std::string Fixture::endpoint() const {
    return std::string(server_->tls() ? "https://" : "http://") + options_.host + ":" + std::to_string(port());
}

void Fixture::setScript(const nlohmann::json& script) {
    server_->script().set(script);
    options_.script = script;
}

std::vector<StreamRecord> Fixture::streams() const { return server_->recorder().streams(); }

bool Fixture::waitForStreams(size_t count, int timeoutMs) const {
    return server_->recorder().waitForStreams(count, timeoutMs);
}

bool Fixture::waitForAudioBytes(int streamId, size_t bytes, int timeoutMs) const {
    return server_->recorder().waitForAudioBytes(streamId, bytes, timeoutMs);
}

bool Fixture::waitForFinished(int streamId, int timeoutMs) const {
    return server_->recorder().waitForFinished(streamId, timeoutMs);
}

size_t Fixture::requestCount(const std::string& operation) const {
    return server_->recorder().requestCount(operation);
}

}  // namespace localaws
