// Soak run: the real daemon and emulator under mixed load for a set time — streaming
// clients with translation and synthesis, create/destroy churn, misbehaving clients,
// companions that answer or hang, and service faults on a cycle — while the daemon's
// resident memory, descriptors and threads are sampled and printed as a table. Flat
// columns are the goal. Not a test: run it by hand (tests/faults/soak.sh).
//
//   vqx_soak [--minutes M] [--sample-seconds S] [--streams N]    (defaults 10, 5, 4)
// VQX_SOAK_DAEMON_PREFIX, when set, is a command the daemon is started under (for example
// "heaptrack -o /tmp/soak"); the figures are then read from the daemon itself, not the prefix.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessProbe.h"
#include "support/ServerProcesses.h"
#include "support/WireClient.h"

using namespace testsupport;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Every load thread adds to these counters while the main thread reads them for each sample row,
// so each one is atomic; they only ever grow.
struct Totals {
    std::atomic<long> finals{0}, captions{0}, audioBytes{0}, sessions{0}, churned{0}, badClients{0}, companionRuns{0};
};

// Service faults on a cycle: most streams and requests are clean, some fail.
json soakScript() {
    // Both lists are filled by the same loop; replyFaults is used for Translate and for Polly
    // alike.
    json streamFaults = json::array();
    json replyFaults = json::array();
    const json streamCycle[] = {
        {{"kind", "exception"}, {"exception", "InternalFailureException"}, {"afterEvents", 150}},
        {{"kind", "drop"}, {"afterEvents", 200}},
        {{"kind", "reset"}, {"afterEvents", 120}},
        {{"kind", "status"}, {"status", 503}, {"exception", "ServiceUnavailableException"}},
        {{"kind", "throttle"}},
        {{"kind", "delay"}, {"delayMs", 1500}},
    };
    // Each of the 400 rounds adds three clean streams, then one fault taken in turn from
    // streamCycle. That gives 1600 stream entries, with every fourth stream faulted and each of
    // the six kinds coming back every 24 streams.
    for (int i = 0; i < 400; ++i) {
        streamFaults.push_back({{"kind", "delay"}, {"delayMs", 0}, {"count", 3}});  // clean streams in between
        streamFaults.push_back(streamCycle[i % std::size(streamCycle)]);
        // Replies follow the same pattern: 15 clean requests, then one failure. The failure
        // alternates between a 500 status (even rounds) and a throttle (odd rounds).
        replyFaults.push_back({{"kind", "delay"}, {"delayMs", 0}, {"count", 15}});
        replyFaults.push_back(i % 2 == 0 ? json{{"kind", "status"}, {"status", 500}} : json{{"kind", "throttle"}});
    }
    return {{"transcribe", {{"faults", streamFaults}}},
            {"translate", {{"faults", replyFaults}}},
            {"polly", {{"faults", replyFaults}}}};
}

// The "#!/bin/sh" line is prepended and the mode is set to 0755, so the file can be run directly
// as a companion command. The returned path is the one listed under allowedCommands.
std::string writeScript(TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

// Receives for a fixed time and sorts the results into the totals.
void drain(WireClient& client, Totals& totals, int milliseconds, const std::atomic<bool>& running) {
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    // Each receive waits at most 100 ms, so a thread notices running going false soon after it is
    // cleared, even in the middle of a long session.
    while (Clock::now() < until && running.load()) {
        auto m = client.receiveResult(100);
        if (!m) continue;
        // Audio is counted by message type and text by substring. "final" is tested before
        // "caption", and a message matching neither is not counted.
        if (m->type == MSG_TYPE_AUDIO) totals.audioBytes += static_cast<long>(m->data.size());
        else if (m->data.find("\"stage\":\"final\"") != std::string::npos) ++totals.finals;
        else if (m->data.find("\"subtype\":\"caption\"") != std::string::npos) ++totals.captions;
    }
}

// One streaming client: sessions of 5 to 30 s with a translated, spoken target.
void streamer(uint16_t port, int seed, const std::atomic<bool>& running, Totals& totals) {
    // Each streamer gets its own seed (100 + i in main), so its sequence of session lengths and
    // endings repeats from run to run.
    std::mt19937 random(static_cast<unsigned>(seed));
    while (running.load()) {
        WireClient client(port);
        if (!client.ok()) continue;
        client.create({{"source", "en-US"},
                       {"idx", seed},
                       {"targets", json::array({{{"language", "de-DE"}, {"idx", 1}, {"voice", "Vicki"}}})}});
        client.startAudio(true);
        // random() % 25000 lies in 0..24999, so a session drains for 5000 to 29999 ms, for example
        // 5000 + 12000 = 17 s.
        drain(client, totals, 5000 + static_cast<int>(random() % 25000), running);
        client.stopAudio();
        if (random() % 2 == 0) client.send(OP_DESTROY_PIPEPLINE);  // else just disconnect
        ++totals.sessions;
    }
}

// A single connection carries up to 200 create/destroy pairs with a 10 ms pause between them,
// about 2 s in all, before a new connection is opened. No replies are read.
void churner(uint16_t port, const std::atomic<bool>& running, Totals& totals) {
    while (running.load()) {
        WireClient client(port);
        for (int i = 0; i < 200 && running.load(); ++i) {
            client.create({{"source", "en-GB"}, {"targets", json::array()}});
            client.send(OP_DESTROY_PIPEPLINE);
            ++totals.churned;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void badClients(uint16_t port, const std::atomic<bool>& running, Totals& totals) {
    // The fixed seed makes the sequence of malformed inputs the same on every run.
    std::mt19937 random(7);
    while (running.load()) {
        {
            WireClient client(port);
            switch (random() % 4) {
                case 0: {
                    // 2048 bytes, each set from the generator, so the content differs from one
                    // iteration to the next.
                    std::string noise(2048, '\0');
                    for (char& c : noise) c = static_cast<char>(random());
                    client.sendRaw(noise);
                    break;
                }
                case 1: client.send(OP_NOOP, "", 0, 2); break;
                case 2: client.sendRaw(std::string("\x03\x00\x00\x00\x03\x00\x00\x01\x00", 9) + "abc"); break;
                // A create request whose payload is not valid JSON.
                default: client.send(OP_CREATE_PIPEPLINE, "{not json"); break;
            }
        }
        ++totals.badClients;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// Companion sessions: one that answers, one that hangs and is disconnected.
void companions(uint16_t port, const std::string& reply, const std::string& hang, const std::atomic<bool>& running,
                Totals& totals) {
    // The companion sessions alternate between the answering script (drained for 8 s) and the
    // hanging one (drained for 3 s). The hanging script sleeps for an hour, so its process is
    // still running when the client stops its audio.
    bool hanging = false;
    while (running.load()) {
        WireClient client(port);
        client.create({{"source", "en-US"},
                       {"type", 1},
                       {"cmd", hanging ? hang : reply},
                       {"targets", json::array({{{"language", "fr-FR"}, {"wantAudio", false}}})}});
        client.startAudio(true);
        drain(client, totals, hanging ? 3000 : 8000, running);
        client.stopAudio();
        hanging = !hanging;
        ++totals.companionRuns;
    }
}

// The daemon: started plainly, or under the prefix command of VQX_SOAK_DAEMON_PREFIX.
std::unique_ptr<Daemon> startDaemon(TempDir& dir, const json& configuration) {
    const char* prefix = std::getenv("VQX_SOAK_DAEMON_PREFIX");
    // When the variable is unset or empty, the daemon is started the plain way.
    if (prefix == nullptr || *prefix == '\0') return std::make_unique<Daemon>(dir, configuration);
    // The shell gets VQXGATED_PATH as $0 and the configuration path as $1. exec replaces the shell
    // with the prefix command, so no extra shell stays between this process and the prefix. The
    // shell also splits the prefix into words.
    return std::make_unique<Daemon>(std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", std::string("exec ") + prefix + " \"$0\" \"$@\"", VQXGATED_PATH,
                                 dir.write("daemon.json", configuration.dump())},
        std::vector<std::string>{"CORVEL_LOG_LEVEL=4", "CORVEL_LOG_USE_COLORS=no"}));
}

// The daemon's process among our descendants (a prefix command may stand in between).
pid_t findDaemon(pid_t parent) {
    // Searches depth first through every descendant and returns the first process whose comm reads
    // "vqxgated". It returns 0 when there is none.
    for (pid_t child : testsupport::childrenOf(parent)) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "vqxgated") return child;
        if (pid_t below = findDaemon(child)) return below;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    int sampleSeconds = 5;
    int streams = 4;
    // Options are read in pairs, and unknown flags are skipped. A trailing flag with no value is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--minutes")) minutes = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--sample-seconds")) sampleSeconds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--streams")) streams = std::max(1, std::atoi(argv[i + 1]));
    }
    TempDir dir;
    Emulator emulator(dir, soakScript());
    if (emulator.port == 0) {
        std::fprintf(stderr, "emulator did not start\n%s", emulator.process->output().c_str());
        return 1;
    }
    const std::string reply = writeScript(dir, "reply.sh", "printf '{\"response\":\"re:%s\"}' \"$1\"\n");
    const std::string hang = writeScript(dir, "hang.sh", "exec sleep 3600\n");
    json configuration = daemonConfiguration(emulator.endpoint());
    // Both scripts must be listed here for the daemon to run them as companions.
    configuration["settings"]["companion"]["allowedCommands"] = {reply, hang};
    std::unique_ptr<Daemon> started = startDaemon(dir, configuration);
    Daemon& daemon = *started;
    const uint16_t port = daemon.waitReady();
    // The search runs only after waitReady, when the daemon process (or the prefix's child)
    // already exists.
    const pid_t pid = findDaemon(getpid());
    if (port == 0 || pid == 0) {
        std::fprintf(stderr, "daemon did not start\n%s", daemon.process->output().c_str());
        return 1;
    }

    Totals totals;
    std::atomic<bool> running{true};
    std::vector<std::thread> load;
    // std::thread copies its arguments. std::cref and std::ref make every thread share the one
    // flag and the one Totals, which, being atomic, could not be copied anyway.
    for (int i = 0; i < streams; ++i) load.emplace_back(streamer, port, 100 + i, std::cref(running), std::ref(totals));
    load.emplace_back(churner, port, std::cref(running), std::ref(totals));
    load.emplace_back(badClients, port, std::cref(running), std::ref(totals));
    load.emplace_back(companions, port, reply, hang, std::cref(running), std::ref(totals));

    // These header widths match the field widths of the row format in sample.
    std::printf("%8s %10s %6s %8s %8s %9s %10s %8s %8s %6s\n", "seconds", "rss_kB", "fds", "threads", "finals",
                "captions", "audio_kB", "sessions", "churned", "bad");
    auto sample = [&](double seconds) {
        const auto f = testsupport::readFigures(pid);
        std::printf("%8.0f %10ld %6d %8d %8ld %9ld %10ld %8ld %8ld %6ld\n", seconds, f.residentKb, f.descriptors,
                    f.threads, totals.finals.load(), totals.captions.load(), totals.audioBytes.load() / 1024,
                    totals.sessions.load(), totals.churned.load(), totals.badClients.load());
        std::fflush(stdout);
    };
    const auto start = Clock::now();
    // The duration is given in milliseconds, so fractional minutes work: for example, 0.5 becomes
    // 30000 ms. A value of zero or less skips the loop and leaves only the idle sample.
    const auto end = start + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
    auto next = start;
    // waitExit(0) only polls, so the loop also ends early if the daemon exits on its own.
    while (Clock::now() < end && !daemon.process->waitExit(0)) {
        sample(std::chrono::duration<double>(Clock::now() - start).count());
        // next advances from start by whole intervals, so the time spent printing does not push
        // later samples back. Capping the sleep at end keeps the last one from running past the
        // soak time.
        next += std::chrono::seconds(sampleSeconds);
        std::this_thread::sleep_until(std::min(next, end));
    }
    // Every thread checks this flag in its loops, so all of them return and the joins below
    // complete.
    running = false;
    for (auto& t : load) t.join();
    // Idle again: the figures should return to where the load started from.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("after the load stopped:\n");
    sample(std::chrono::duration<double>(Clock::now() - start).count());
    // The signal goes to the daemon itself, not to a prefix command that may sit above it.
    kill(pid, SIGTERM);
    const auto status = daemon.process->waitExit(60000);  // a prefix command may take a while to finish
    // The status is that of the direct child: the daemon when started plainly, or the prefix
    // command when there is one.
    const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    std::printf("daemon %s; companion runs %ld\n", clean ? "stopped cleanly (status 0)" : "did NOT stop cleanly",
                totals.companionRuns.load());
    return clean ? 0 : 1;
}
