#include "proxy/StartupCheck.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "proxy/ClientTls.h"
#include "proxy/MetricsServer.h"
#include "speech/Recognition.h"

namespace {

// Why the CA file cannot serve as the trust store of the service connections, or "".
// Checked here because the wire layer reads it only at the first call, where a missing file
// made every pipeline fail.
std::string caFileProblem(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return "cannot use '" + path + "': " + std::strerror(errno);
    if (!S_ISREG(status.st_mode)) return "cannot use '" + path + "': not a regular file";
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) return "cannot use '" + path + "': " + std::strerror(errno);
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read(file.get(), nullptr, nullptr, nullptr);
    int certificates = 0;
    if (entries != nullptr) {
        for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
            if (sk_X509_INFO_value(entries, i)->x509 != nullptr) ++certificates;
        }
        sk_X509_INFO_pop_free(entries, X509_INFO_free);
    }
    takeTlsError("");  // empties this thread's error queue
    return certificates > 0 ? "" : "'" + path + "' holds no PEM certificate";
}

// "<key>: <reason>" as ClientTls reports it.
KeyProblem keyProblem(const std::string& line) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) return {"settings.networking.tls", line};
    return {line.substr(0, colon), line.substr(colon + 2)};
}

void checkFiles(const nlohmann::json& document, std::vector<KeyProblem>& problems,
                std::shared_ptr<const ClientTls>& tls) {
    std::string text;
    if (lookupString(document, "settings.metrics.listen", text)) {
        sockaddr_storage address {};
        socklen_t size = 0;
        if (!parseListenAddress(text, address, size))
            problems.push_back({"settings.metrics.listen", "not an address and port such as 127.0.0.1:9464 or [::1]:9464"});
    }
    if (lookupString(document, "settings.aws.caFile", text) && !text.empty()) {
        if (const std::string reason = caFileProblem(text); !reason.empty())
            problems.push_back({"settings.aws.caFile", reason});
    }
    // Recognition defaults the service would refuse would make every creation fail.
    for (auto& [key, reason] : AwsServices::recognitionConfigurationProblems(document))
        problems.push_back({key, reason});
    NetworkSettings network;
    std::string badKey;
    // A network setting it cannot read has been reported already.
    if (readNetworkSettings(document, network, badKey) && network.tlsEnabled) {
        std::string error;
        tls = ClientTls::create(network.tlsFiles, error);
        if (!tls) problems.push_back(keyProblem(error));
    }
}

}  // namespace

std::vector<ConfigurationProblem> readDaemonConfiguration(const char* path, DaemonConfiguration& configuration) {
    std::string text;
    std::string reason;
    if (!readConfigurationFile(path, text, &reason)) return {ConfigurationProblem{0, 0, reason}};
    std::shared_ptr<const ClientTls> tls;
    std::vector<ConfigurationProblem> problems = checkConfigurationText(
        text, [&tls](const nlohmann::json& document, std::vector<KeyProblem>& found) { checkFiles(document, found, tls); });
    nlohmann::json document;
    if (!parseConfigurationText(text, document)) return problems;
    configuration.loaded = true;
    configuration.document = std::move(document);
    if (refusesStart(problems)) return problems;
    // Whatever the checks let through, the readers take; a reader that still fails would
    // be a check missing above, and is refused all the same.
    std::string badKey;
    if (!readStartupSettings(configuration.document, configuration.startup, badKey) ||
        !readNetworkSettings(configuration.document, configuration.network, badKey)) {
        problems.push_back(ConfigurationProblem{0, 0, badKey + ": cannot be used"});
        return problems;
    }
    configuration.network.listenPort = configuration.startup.listenPort;
    configuration.network.reusePort = configuration.startup.reusePort;
    configuration.network.tls = std::move(tls);
    return problems;
}
