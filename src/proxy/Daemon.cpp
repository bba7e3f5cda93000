#include "proxy/Daemon.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/BuildInfo.h"
#include "proxy/ClientListener.h"
#include "proxy/ClientTls.h"
#include "proxy/Configuration.h"
#include "proxy/MetricsServer.h"
#include "proxy/NetworkSettings.h"
#include "proxy/StartupCheck.h"
#include "shared/ConsoleLogger.h"
#include "shared/Metrics.h"
#include "shared/TaskExecutor.h"
#include "shared/Utilities.h"
#include "speech/AwsServices.h"

namespace {

constexpr const char* kTag = "T1";
constexpr int kConnectionEndMs = 3000;  // well inside the shutdown guard

// Written by the signal handler, read by the main loop.
std::atomic<bool> gRunning{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the running flag is set from a signal handler");
// Whether new clients are taken: cleared by the first stop signal (the drain begins, or the
// shutdown when there is none); the listener serves by it and /healthz reports it.
std::atomic<bool> gAccepting{false};
// Set before the stop handlers are installed: whether a first stop signal begins a drain.
std::atomic<bool> gDrainEnabled{false};
std::atomic<unsigned> gStopSignals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted from a signal handler");
// The last stop signal that arrived (0: none), for the line that names it.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
// For /healthz on the metrics thread; set while the listener exists.
std::atomic<ClientListener*> gListener{nullptr};
std::atomic<bool> gShutdownGuard{false};
// SIGHUPs not yet reported; counted by the handler, logged by the main loop.
std::atomic<unsigned> gHangups{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted from a signal handler");
nlohmann::json gConfiguration;  // the process-wide configuration document

void onStopSignal(int signalNumber) {
    gStopSignal.store(signalNumber);
    gAccepting.store(false);
    // With a drain the first signal only stops the taking of clients; the next one (of
    // either kind) ends the drain, and later ones have no effect.
    if (gStopSignals.fetch_add(1) == 0 && gDrainEnabled.load()) return;
    signal(signalNumber, SIG_IGN);
    gRunning.store(false);
}

// A service manager or a closing terminal sends SIGHUP, whose default would end the daemon
// without a line; nothing is reloaded, so it is only noted.
void onHangupSignal(int) { gHangups.fetch_add(1); }

void installHandler(int signalNumber, void (*handler)(int), int flags = 0) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signalNumber, &action, nullptr);
}

const char* signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

// The service manager's view (Type=notify): a no-op unless systemd started the daemon with
// a notification socket.
void notifyServiceManager(const char* state) { sd_notify(0, state); }

// The keep-alive that the unit's WatchdogSec asks for, sent from the main loop after the main
// executor has answered: a daemon whose main loop or executor hangs is restarted.
class Watchdog {
public:
    Watchdog() {
        uint64_t usec = 0;
        if (sd_watchdog_enabled(0, &usec) > 0) intervalMs_ = static_cast<int64_t>(usec / 2000);
    }
    void alive(int64_t nowMs) {
        if (intervalMs_ <= 0 || nowMs - lastMs_ < intervalMs_) return;
        notifyServiceManager("WATCHDOG=1");
        lastMs_ = nowMs;
    }

private:
    int64_t intervalMs_ = 0;  // half the service manager's limit; 0: no watchdog
    int64_t lastMs_ = 0;
};

void reportHangups() {
    for (unsigned count = gHangups.exchange(0); count > 0; --count) {
        globalLogger->i(kTag, "SIGHUP ignored: the configuration is read only at start-up");
    }
}

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printBanner() {
    const std::string rule(81, '-');
    printLine(rule);
    // The product goes by its program's name everywhere: banner, variables, documents.
    printLine(std::string("vqxgated (Amazon Web Services) version ") + VQX_VERSION + " " +
              VQX_BUILD_TAG + " for " + VQX_PLATFORM);
    printLine("Copyright (c) Corvel Linguistics. All rights reserved.");
    printLine(std::string("Build time: ") + bannerBuildDate() + " @ " + __TIME__);
    printLine(std::string("Revision: ") + VQX_REVISION);
    printLine(rule);
}

void printUsage() {
    std::fputs(
        "usage: vqxgated CONFIG.json        run the daemon with this configuration file\n"
        "       vqxgated --check-config CONFIG.json\n"
        "                                   check the file as the daemon reads it, list every\n"
        "                                   problem with its line and column; exit 0 or 1\n"
        "       vqxgated --version          version, build and source revisions\n"
        "       vqxgated --help             this text\n"
        "\n"
        "Environment: VQXGATED_LOG_LEVEL (0 fatal .. 4 debug, default 3), VQXGATED_LOG_USE_COLORS\n"
        "(y/n; default: colours only on a terminal), VQXGATED_LOG_USE_EMOJI (y/n),\n"
        "VQXGATED_LOG_JOURNAL (y/n; default: y when JOURNAL_STREAM names standard output):\n"
        "\"<N>\" syslog priority prefixes for systemd's journal. The older CORVEL_LOG_* names\n"
        "are still read when the VQXGATED_LOG_* ones are not set.\n",
        stdout);
}

void printVersion() {
    printLine(std::string("vqxgated ") + VQX_VERSION + " " + VQX_BUILD_TAG + " for " + VQX_PLATFORM);
    // Each is the last commit that touched one part of the sources when the build was configured.
    printLine(std::string("Revision: ") + VQX_REVISION + " (daemon src/proxy . speech services src/speech . AWS client src/aws)");
    printLine(std::string("Build time: ") + bannerBuildDate() + " @ " + __TIME__);
}

// --check-config: every problem as "FILE:LINE:COLUMN: <key>: <reason>", then a summary
// line. Exit status 1 when a problem stops the daemon or is an error; warnings alone pass.
int checkConfigurationCommand(const char* path) {
    if (path == nullptr) {
        std::fputs("vqxgated: --check-config needs the configuration file to check\n", stderr);
        return 1;
    }
    DaemonConfiguration configuration;
    const std::vector<ConfigurationProblem> problems = readDaemonConfiguration(path, configuration);
    size_t failing = 0;
    for (const ConfigurationProblem& problem : problems) {
        std::printf("%s\n", problemLine(path, problem).c_str());
        if (problem.level != ProblemLevel::Warning) ++failing;
    }
    const size_t warnings = problems.size() - failing;
    const std::string warned =
        warnings == 0 ? "" : " (" + std::to_string(warnings) + " warning" + (warnings == 1 ? ")" : "s)");
    if (failing == 0) {
        std::printf("%s: OK%s\n", path, warned.c_str());
    } else {
        std::printf("%s: %zu problem%s%s\n", path, failing, failing == 1 ? "" : "s", warned.c_str());
    }
    std::fflush(stdout);
    return failing == 0 ? 0 : 1;
}

// Logs the problems of the configuration as the checker prints them: those that stop the
// start at fatal level, the others as warnings. True when the daemon may start.
bool reportConfiguration(const char* path, const std::vector<ConfigurationProblem>& problems,
                         const DaemonConfiguration& configuration) {
    const bool refused = refusesStart(problems);
    for (const ConfigurationProblem& problem : problems) {
        if (problem.level == ProblemLevel::Refusal) {
            globalLogger->f(kTag, "%s", problemLine(path, problem).c_str());
        } else {
            globalLogger->w(kTag, "%s", problemLine(path, problem).c_str());
        }
    }
    if (!configuration.loaded) {
        // Kept as it always was: operators' alerts match it.
        globalLogger->f(kTag, "failed to load configuration from '%s'", path);
    }
    return !refused;
}

// The endpoint as the start line shows it: without user information, query or fragment,
// which could carry credentials.
std::string endpointForLog(const std::string& url) {
    if (url.empty()) return "the regional AWS endpoints";
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = shown.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t hostEnd = shown.find('/', hostStart);
    const size_t at = shown.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at >= hostStart) shown.erase(hostStart, at + 1 - hostStart);
    return shown;
}

void logStartLine(const StartupSettings& settings, const NetworkSettings& network) {
    std::string region;
    if (!lookupString(gConfiguration, "settings.aws.authentication.region", region) || region.empty()) {
        region = "(none)";
    }
    std::string endpoint;
    lookupString(gConfiguration, "settings.aws.endpointOverride", endpoint);
    std::string clients;
    if (network.tls) clients += network.tls->clientCertificates() ? ", TLS with client certificates" : ", TLS";
    if (!network.allowedClients.empty())
        clients += ", clients from " + std::to_string(network.allowedClients.size()) + " allowed ranges";
    globalLogger->i(kTag, "starting on %s port %u%s%s; AWS region %s, endpoint %s", network.listenAddress.c_str(),
                    static_cast<unsigned>(settings.listenPort), settings.reusePort ? " (port shared: reusePort)" : "",
                    clients.c_str(), region.c_str(), endpointForLog(endpoint).c_str());
}

void shutdownGuard() {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (gShutdownGuard.load()) {
        std::fputs("shutdown timeout - abort!\n", stdout);
        std::fflush(stdout);
        std::abort();
    }
}

// For /healthz: why the daemon does not take clients now, empty when it does.
std::string whyNotReady() {
    const ClientListener* listener = gListener.load();
    if (listener == nullptr) return "starting";
    if (!gRunning.load()) return "stopping";
    if (!gAccepting.load()) return "draining: no new clients";
    if (!listener->listening()) return "not listening: the client port is not bound (yet)";
    return "";
}

// Who may reach /healthz and /metrics: settings.metrics.allowedClients, or else the clients'
// own ranges. False with the key at fault.
bool readMetricsAllowedClients(const nlohmann::json& document, const NetworkSettings& network,
                               std::vector<ClientRange>& allowed, std::string& badKey) {
    const char* key = "settings.metrics.allowedClients";
    const nlohmann::json* list = lookupValue(document, key);
    if (list == nullptr) {
        allowed = network.allowedClients;
        return true;
    }
    if (!list->is_array()) {
        badKey = key;
        return false;
    }
    allowed.clear();
    for (size_t i = 0; i < list->size(); ++i) {
        ClientRange range;
        const nlohmann::json& entry = (*list)[i];
        if (!entry.is_string() || !parseClientRange(entry.get<std::string>(), range)) {
            badKey = std::string(key) + "[" + std::to_string(i) + "]";
            return false;
        }
        allowed.push_back(range);
    }
    return true;
}

int failStartup() {
    delete globalLogger;  // writes out the lines still queued
    globalLogger = nullptr;
    return 1;
}

// Readiness once the listening socket is bound (the port may be taken for a while).
void reportReadiness(const ClientListener& listener, bool& ready) {
    if (ready || !listener.listening()) return;
    ready = true;
    notifyServiceManager("READY=1\nSTATUS=accepting clients");
}

// Ticks once a second on the main executor until the flag is cleared or the time is up.
void runMainLoop(TaskExecutor& executor, const ClientListener& listener, Watchdog& watchdog, uint32_t maxRunSecs) {
    const int64_t start = steadyMilliseconds();
    int64_t lastTick = start;
    bool ready = false;
    // Start-up refused any time beyond kMaxRunSecsLimit, so the product fits 32 bits.
    const uint32_t limitMs = maxRunSecs * 1000u;
    while (gRunning.load() && gAccepting.load()) {
        const int64_t now = steadyMilliseconds();
        if (now - lastTick > 999) {
            if (executor.submitAndWait("main", [] {})) watchdog.alive(now);
            lastTick = now;
        }
        reportReadiness(listener, ready);
        reportHangups();
        if (maxRunSecs != 0 && now - start >= static_cast<int64_t>(limitMs)) {
            globalLogger->i(kTag, "maxRunSecs of %u reached, exiting", static_cast<unsigned>(maxRunSecs));
            gRunning.store(false);
            break;
        }
        // A second between passes, cut short when a signal clears the flag or the listener
        // becomes ready.
        for (int i = 0; i < 20 && gRunning.load() && gAccepting.load() && (ready || !listener.listening()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (const int signalNumber = gStopSignal.load()) {
        const bool draining = gRunning.load() && gDrainEnabled.load();
        globalLogger->i(kTag, "%s received: %s", signalName(signalNumber),
                        draining ? "draining, then stopping" : "stopping");
    }
}

// The first stop signal with settings.general.drainSecs set: no new clients (the listening
// socket is closed, /healthz answers 503), while the sessions running may end on their
// own for up to drainSecs. Ends early when the last connection is gone or a second stop
// signal comes; the main executor keeps ticking meanwhile.
void drain(TaskExecutor& executor, ClientListener& listener, Watchdog& watchdog, uint32_t drainSecs) {
    notifyServiceManager("STATUS=draining");
    listener.join();
    globalLogger->i(kTag, "draining: no new clients; %zu connections may run for up to %u s",
                    listener.connectionCount(), static_cast<unsigned>(drainSecs));
    const int64_t start = steadyMilliseconds();
    const int64_t limitMs = int64_t{drainSecs} * 1000;
    int64_t lastTick = start;
    int64_t now = start;
    while (gRunning.load() && listener.connectionCount() > 0 && now - start < limitMs) {
        if (now - lastTick > 999) {
            if (executor.submitAndWait("main", [] {})) watchdog.alive(now);
            lastTick = now;
        }
        reportHangups();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = steadyMilliseconds();
    }
    const size_t left = listener.connectionCount();
    const char* reason = left == 0 ? "no connection left" : !gRunning.load() ? "second stop signal" : "time is up";
    globalLogger->i(kTag, "drain ended after %.1f s (%s): %zu connections left",
                    static_cast<double>(steadyMilliseconds() - start) / 1000.0, reason, left);
}

void startShutdownGuard() {
    gShutdownGuard.store(true);
    try {
        std::thread(shutdownGuard).detach();
    } catch (const std::system_error& error) {
        globalLogger->e(kTag, "could not start the shutdown guard (%s) - shutting down without it", error.what());
    }
}

void shutDown(TaskExecutor* executor, ClientListener* listener, MetricsServer* metricsServer) {
    notifyServiceManager("STOPPING=1");
    startShutdownGuard();
    globalLogger->d(kTag, "shutting down");
    // Connections end their pipelines next; none may wait for a silent credential source.
    AwsServices::stopCredentials();
    delete metricsServer;
    gListener.store(nullptr);
    listener->join();
    if (listener->endConnections(kConnectionEndMs)) {
        delete listener;
    } else {
        // Teardowns not begun are left to the services' shutdown below; the listener stays
        // in place, since pipelines left to it may still call their connections.
        globalLogger->e(kTag, "%zu connections still ending at shutdown", listener->connectionCount());
        listener->loops().abandon();
    }
    executor->submitAndWait("main", [] { AwsServices::shutdown(); });
    executor->stop();
    delete executor;
    globalLogger->d(kTag, "done!");
    delete globalLogger;
    globalLogger = nullptr;
    gShutdownGuard.store(false);
}

}  // namespace

const char* bannerBuildDate() {
    // __DATE__ pads a one-digit day with a blank ("Jan  5 2024"); show it as "Jan 5 2024".
    static const std::string date = [] {
        std::string text = __DATE__;
        const auto gap = text.find("  ");
        if (gap != std::string::npos) text.erase(gap, 1);
        return text;
    }();
    return date.c_str();
}

int runDaemon(int argc, char** argv) {
    // The options stand alone in the first place; anything else there is the file to run with.
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--help") {
        printUsage();
        return 0;
    }
    if (first == "--version") {
        printVersion();
        return 0;
    }
    if (first == "--check-config") return checkConfigurationCommand(argc > 2 ? argv[2] : nullptr);

    signal(SIGPIPE, SIG_IGN);
    // From the first moment on, so that no SIGHUP ends the daemon. Restarted calls: a SIGHUP
    // must not cut a blocking read or send short on any thread.
    installHandler(SIGHUP, onHangupSignal, SA_RESTART);
    printBanner();
    globalLogger = new ConsoleLogger("com.morvane.vqxgated");

    const char* path = argc > 1 ? argv[1] : nullptr;
    DaemonConfiguration configuration;
    const std::vector<ConfigurationProblem> problems =
        path != nullptr ? readDaemonConfiguration(path, configuration) : std::vector<ConfigurationProblem>{};
    if (!reportConfiguration(path != nullptr ? path : "(no configuration file specified)", problems, configuration) ||
        !configuration.loaded) {
        return failStartup();
    }
    gConfiguration = std::move(configuration.document);
    const StartupSettings settings = configuration.startup;
    NetworkSettings network = std::move(configuration.network);
    logStartLine(settings, network);

    MetricsServer* metricsServer = nullptr;
    if (!settings.metricsListen.empty()) {
        MetricsServer::Limits limits;
        std::string badKey;
        if (!readMetricsAllowedClients(gConfiguration, network, limits.allowed, badKey)) {
            globalLogger->f(kTag, "missing or invalid %s in '%s'", badKey.c_str(), path);
            return failStartup();
        }
        metrics::registry().buildVersion = VQX_VERSION;
        metrics::registry().buildRevision = VQX_REVISION;
        metricsServer = new MetricsServer(whyNotReady, [] { return metrics::registry().render(); }, std::move(limits));
        std::string problem;
        if (!metricsServer->start(settings.metricsListen, problem)) {
            globalLogger->f(kTag, "cannot serve metrics on settings.metrics.listen '%s': %s",
                            settings.metricsListen.c_str(), problem.c_str());
            delete metricsServer;
            return failStartup();
        }
        globalLogger->i(kTag, "serving /healthz and /metrics on %s (metrics port %u)", settings.metricsListen.c_str(),
                        static_cast<unsigned>(metricsServer->port()));
    }

    auto* executor = new TaskExecutor;
    executor->setName("vqxMainQ");
    executor->start(0);
    if (!executor->isRunning()) {
        // Too few threads allowed (a process or user limit): nothing can run, and the
        // service manager must see a failure to restart the daemon.
        globalLogger->f(kTag, "could not start the main executor thread - too few threads allowed?");
        delete executor;
        delete metricsServer;
        return failStartup();
    }
    executor->submitAndWait("main", [executor] { AwsServices::initialize(executor, gConfiguration); });

    gRunning.store(true);
    gAccepting.store(true);
    gDrainEnabled.store(settings.drainSecs > 0);
    installHandler(SIGINT, onStopSignal);
    installHandler(SIGTERM, onStopSignal);
    auto* listener = new ClientListener(gAccepting, network);
    gListener.store(listener);
    if (!listener->start()) {
        // Logged by the listener. Nothing to serve with: what did start is shut down in
        // order, and the exit status says that the daemon failed.
        gRunning.store(false);
        gAccepting.store(false);
        shutDown(executor, listener, metricsServer);
        return 1;
    }

    Watchdog watchdog;
    runMainLoop(*executor, *listener, watchdog, settings.maxRunSecs);
    if (gRunning.load() && settings.drainSecs > 0) drain(*executor, *listener, watchdog, settings.drainSecs);
    gRunning.store(false);
    gAccepting.store(false);
    shutDown(executor, listener, metricsServer);
    return 0;
}
