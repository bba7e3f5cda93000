#include "proxy/Daemon.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "proxy/BuildInfo.h"
#include "proxy/ClientListener.h"
#include "proxy/NetworkSettings.h"
#include "proxy/Configuration.h"
#include "shared/ConsoleLogger.h"
#include "shared/TaskExecutor.h"
#include "shared/Utilities.h"
#include "speech/AwsServices.h"

namespace {

constexpr const char* kTag = "T1";
constexpr int kConnectionEndMs = 3000;  // well inside the shutdown guard

// Written by the signal handler, read by the listener and every connection thread.
std::atomic<bool> gRunning{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the running flag is set from a signal handler");
std::atomic<bool> gShutdownGuard{false};
nlohmann::json gConfiguration;  // the process-wide configuration document

void onStopSignal(int signalNumber) {
    signal(signalNumber, SIG_IGN);
    gRunning.store(false);
}

void installStopHandler(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printBanner() {
    const std::string rule(81, '-');
    printLine(rule);
    printLine(std::string("Corvel Linguistics Proxy (Amazon Web Services) version ") + VQX_VERSION + " " +
              VQX_BUILD_TAG + " for " + VQX_PLATFORM);
    printLine("Copyright (c) Corvel Linguistics. All rights reserved.");
    printLine(std::string("Build time: ") + bannerBuildDate() + " @ " + __TIME__);
    printLine(std::string("Revision: ") + VQX_REVISION);
    printLine(rule);
}

void shutdownGuard() {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (gShutdownGuard.load()) {
        std::fputs("shutdown timeout - abort!\n", stdout);
        std::fflush(stdout);
        std::abort();
    }
}

int failStartup() {
    delete globalLogger;  // writes out the lines still queued
    globalLogger = nullptr;
    return 1;
}

// Ticks once a second on the main executor until the flag is cleared or the time is up.
void runMainLoop(TaskExecutor& executor, int32_t maxRunSecs) {
    const int64_t start = steadyMilliseconds();
    int64_t lastTick = start;
    const uint32_t limitMs = static_cast<uint32_t>(maxRunSecs) * 1000u;
    while (gRunning.load()) {
        const int64_t now = steadyMilliseconds();
        if (now - lastTick > 999) {
            executor.submitAndWait("main", [] {});
            lastTick = now;
        }
        if (maxRunSecs != 0 && static_cast<uint32_t>(now - start) >= limitMs) {
            globalLogger->i(kTag, "maxRunSecs of %u reached, exiting", static_cast<unsigned>(maxRunSecs));
            gRunning.store(false);
            break;
        }
        // A second between passes, cut short when a signal clears the flag.
        for (int i = 0; i < 20 && gRunning.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void startShutdownGuard() {
    gShutdownGuard.store(true);
    try {
        std::thread(shutdownGuard).detach();
    } catch (const std::system_error& error) {
        globalLogger->e(kTag, "could not start the shutdown guard (%s) - shutting down without it", error.what());
    }
}

void shutDown(TaskExecutor* executor, ClientListener* listener) {
    startShutdownGuard();
    globalLogger->d(kTag, "shutting down");
    listener->join();
    if (listener->endConnections(kConnectionEndMs)) {
        delete listener;
    } else {
        // A pipeline teardown that still runs may yet touch the listener; leave it in place.
        globalLogger->e(kTag, "%zu connections still ending at shutdown", listener->connectionCount());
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
    signal(SIGPIPE, SIG_IGN);
    printBanner();
    globalLogger = new ConsoleLogger("com.morvane.vqxgated");

    const char* path = argc > 1 ? argv[1] : "(no configuration file specified)";
    if (!loadConfiguration(path, gConfiguration)) {
        globalLogger->f(kTag, "failed to load configuration from '%s'", path);
        return failStartup();
    }
    int32_t maxRunSecs = 0;
    if (!lookupInt32(gConfiguration, "settings.general.maxRunSecs", maxRunSecs)) {
        globalLogger->f(kTag, "missing or invalid settings.general.maxRunSecs in '%s'", path);
        return failStartup();
    }
    NetworkSettings network;
    if (!lookupUint16(gConfiguration, "settings.networking.listenPort", network.listenPort)) {
        globalLogger->f(kTag, "missing or invalid settings.networking.listenPort in '%s'", path);
        return failStartup();
    }
    std::string badKey;
    if (!readNetworkSettings(gConfiguration, network, badKey)) {
        globalLogger->f(kTag, "invalid %s in '%s'", badKey.c_str(), path);
        return failStartup();
    }

    auto* executor = new TaskExecutor;
    executor->setName("vqxMainQ");
    executor->start(0);
    executor->submitAndWait("main", [executor] { AwsServices::initialize(executor, gConfiguration); });

    gRunning.store(true);
    installStopHandler(SIGINT);
    installStopHandler(SIGTERM);
    auto* listener = new ClientListener(gRunning, network);
    if (!listener->start()) gRunning.store(false);  // nothing to serve with: shut down in order

    runMainLoop(*executor, maxRunSecs);
    shutDown(executor, listener);
    return 0;
}
