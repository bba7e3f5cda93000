// bench_load: N real-time clients against vqxgated, which talks to localaws on loopback.
// Starts both servers (the emulator with its probe), runs the clients in this process and
// reports the daemon's added latency both ways, its CPU, memory and threads, and any frame
// or result lost, out of order or late. One point (--streams N) or a sweep of N.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "localaws/Certificate.h"

#include "load/LoadClients.h"
#include "load/Servers.h"

namespace {

using load::monotonicSeconds;

// Written only by onSignal and read through interrupted(); volatile sig_atomic_t makes that write
// valid inside a signal handler.
volatile sig_atomic_t gInterrupted = 0;

// Command-line settings, plus the working directory and TLS files that main fills in after
// parsing; runPoint reads all of them.
struct Options {
    int streams = 0;  // 0: the sweep
    int maxStreams = 4000;
    double seconds = 20;
    double warmupSeconds = 3;
    int clientThreads = 3;
    int awsLogLevel = 0;  // settings.aws.logging.level of the daemon (for looking into failures)
    std::string json;
    std::string daemonPath = VQXGATED_PATH;
    std::string localawsPath = LOCALAWS_PATH;
    std::string daemonCpus = "0,1";
    std::string otherCpus = "2-7";
    std::string workDir;
    bool keepLogs = false;
    // The daemon reaches the emulator over HTTPS, as it reaches the real services: a
    // certificate made for the run, trusted through settings.aws.caFile together with the
    // system's certificates, so the daemon loads a store of the size it loads in production.
    bool tls = false;
    localaws::CertificateFiles certificate;
    // Path of trust.pem in workDir, holding the system's certificates followed by the run's own;
    // stays empty without --tls.
    std::string trustFile;
};

void usage() {
    std::cerr << "usage: bench_load [--streams N] [--max-streams N] [--seconds S] [--warmup S] [--json FILE]\n"
                 "                  [--client-threads T] [--daemon-cpus 0,1] [--other-cpus 2-7]\n"
                 "                  [--daemon PATH] [--localaws PATH] [--keep-logs] [--aws-log-level L] [--tls]\n"
                 "Without --streams: the sweep 1, 10, 100, 200, 300, 400, 500, 1000, then 1500, 2000, 3000, ... up to\n"
                 "--max-streams while no frame is lost, out of order or late.\n";
}

// Each option but --keep-logs and --tls takes the next argument as its value; an unknown option, a
// missing value or a number that does not parse gives false, and main prints the usage.
bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep-logs") {
            o.keepLogs = true;
            continue;
        }
        if (arg == "--tls") {
            o.tls = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        try {
            if (arg == "--streams") o.streams = std::stoi(value);
            else if (arg == "--max-streams") o.maxStreams = std::stoi(value);
            else if (arg == "--seconds") o.seconds = std::stod(value);
            else if (arg == "--warmup") o.warmupSeconds = std::stod(value);
            else if (arg == "--client-threads") o.clientThreads = std::stoi(value);
            else if (arg == "--aws-log-level") o.awsLogLevel = std::stoi(value);
            else if (arg == "--json") o.json = value;
            else if (arg == "--daemon") o.daemonPath = value;
            else if (arg == "--localaws") o.localawsPath = value;
            else if (arg == "--daemon-cpus") o.daemonCpus = value;
            else if (arg == "--other-cpus") o.otherCpus = value;
            else return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    // Range checks: seconds in (0, 3600], streams in [0, 20000] and at least one client thread;
    // maxStreams and warmupSeconds are not checked here.
    return o.seconds > 0 && o.seconds <= 3600 && o.streams >= 0 && o.streams <= 20000 && o.clientThreads > 0;
}

bool interrupted() { return gInterrupted != 0; }

// Sleeps in small steps so Ctrl-C ends a run quickly.
void pause(double seconds) {
    // The deadline is on the monotonic clock and the flag is checked every 20 ms, so an interrupt
    // is noticed within about one step.
    const double end = monotonicSeconds() + seconds;
    while (!interrupted() && monotonicSeconds() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Nearest rank on a sorted vector: index p times size, capped at the last sample. With 1000
// samples, p = 0.99 picks index 990; an empty vector gives 0.
uint64_t percentile(std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// Overwrites any earlier file of that name and returns its path for use in command lines.
std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Each client's pipeline: one source language with text and one target with both text and audio.
const char* const kCreateJson =
    R"({"source":"en-US","idx":0,"wantText":true,"type":0,"cmd":"",)"
    R"("targets":[{"language":"de-DE","idx":1,"wantText":true,"wantAudio":true,"voice":""}]})";

// A phrase of four words, each completed by half a second of audio: three partial results
// and one final (with its translation and speech) every two seconds per stream.
nlohmann::json emulatorScript() {
    return {{"transcribe", {{"phrases", {"alpha bravo charlie delta"}}, {"bytesPerWord", 8000}}}};
}

std::string emulatorUrl(const Options& o, uint16_t emulatorPort) {
    return (o.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(emulatorPort);
}

nlohmann::json daemonConfiguration(const Options& o, uint16_t port, uint16_t emulatorPort, double runSeconds) {
    // maxRunSecs is the budget truncated plus 300 s, so a budget of 35 gives the daemon a limit of
    // 335 s.
    nlohmann::json config = {
        {"settings",
         {{"general", {{"maxRunSecs", static_cast<int>(runSeconds) + 300}}},  // a safety net only
          {"networking", {{"listenPort", port}}},
          {"aws",
           {{"logging", {{"level", o.awsLogLevel}}},
            {"endpointOverride", emulatorUrl(o, emulatorPort)},
            {"authentication",
             {{"accessKey", "AKIDLOCALAWS"}, {"secretKey", "localaws-secret-key"}, {"region", "us-east-1"}}}}}}}};
    // With TLS the daemon trusts the combined trust.pem, which also holds the run's self-signed
    // certificate.
    if (o.tls) config["settings"]["aws"]["caFile"] = o.trustFile;
    return config;
}

// One point: both servers started fresh, N clients, the figures of the measured window.
nlohmann::json runPoint(const Options& o, int streams) {
    const std::string& dir = o.workDir;
    load::ChildProcess emulator;
    // Port 0 lets the emulator choose its own port, which is read back from its "listening on "
    // log line below.
    std::vector<std::string> emulatorArgv = {o.localawsPath, "--host", "127.0.0.1", "--port", "0", "--probe", "--script",
                                             writeFile(dir, "script.json", emulatorScript().dump())};
    if (o.tls) emulatorArgv.insert(emulatorArgv.end(), {"--cert", o.certificate.certFile, "--key", o.certificate.keyFile});
    emulator.start(emulatorArgv, {}, o.otherCpus, dir + "/localaws.log");
    const std::string address = load::waitForLine(dir + "/localaws.log", "listening on ", 15000, emulator);
    if (address.empty()) throw std::runtime_error("the emulator did not start (see " + dir + "/localaws.log)");
    const uint16_t emulatorPort = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

    const uint16_t port = load::freeLoopbackPort();
    load::ChildProcess daemon;
    // Grows with the point: 1000 streams, 3 s warm-up and 20 s measured give 10 + 2 + 3 + 20 = 35
    // s.
    const double budget = 10 + streams * 0.002 + o.warmupSeconds + o.seconds;
    daemon.start({o.daemonPath, writeFile(dir, "daemon.json", daemonConfiguration(o, port, emulatorPort, budget).dump())},
                 {"CORVEL_LOG_LEVEL=1", "CORVEL_LOG_USE_COLORS=no"}, o.daemonCpus, dir + "/vqxgated.log");
    if (!load::waitForPort(port, 15000)) throw std::runtime_error("the daemon did not start (see " + dir + "/vqxgated.log)");
    // Short settle before the idle sample, which is the baseline for memory per pipeline and for
    // the teardown wait below.
    pause(0.3);
    const load::ProcSample idle = load::sampleProcess(daemon.pid());

    load::ClientOptions co;
    co.port = port;
    co.streams = streams;
    co.threads = o.clientThreads;
    co.createJson = kCreateJson;
    load::LoadClients clients(co);
    clients.start();
    // Ramp: every client streaming (or a generous bound), then the warm-up.
    const double rampEnd = monotonicSeconds() + 10 + streams * 0.005;
    while (!interrupted() && clients.streaming() < streams && monotonicSeconds() < rampEnd) pause(0.05);
    // The ramp above waits at most 10 s plus 5 ms per client (30 s for 4000) and ends early once
    // every client has sent its first frame; samples from this warm-up are dropped by the reset
    // below.
    pause(o.warmupSeconds);

    clients.resetSamples();
    // Clients and emulator are reset back to back, so the downlink and uplink figures cover the
    // same window.
    load::httpRequest(emulatorUrl(o, emulatorPort), "POST", "/_localaws/probe/reset", o.certificate.certFile);
    const double begin = monotonicSeconds();
    // Samples come in before and after pairs; CPU figures are their differences divided by the
    // measured window, not by o.seconds.
    const load::ProcSample daemonBefore = load::sampleProcess(daemon.pid());
    const auto threadsBefore = load::threadCpuSeconds(daemon.pid());
    const load::ProcSample emulatorBefore = load::sampleProcess(emulator.pid());
    const load::ProcSample selfBefore = load::sampleProcess(0);
    pause(o.seconds);
    const double window = monotonicSeconds() - begin;
    const load::ProcSample daemonAfter = load::sampleProcess(daemon.pid());
    const auto threadsAfter = load::threadCpuSeconds(daemon.pid());
    const load::ProcSample emulatorAfter = load::sampleProcess(emulator.pid());
    const load::ProcSample selfAfter = load::sampleProcess(0);

    // Let every frame and result in flight arrive before counting.
    clients.stopSending();
    pause(1.5);
    // Parsed without exceptions: an empty or broken answer becomes a discarded value, which the
    // is_object check below turns into an error.
    const nlohmann::json probe = nlohmann::json::parse(load::httpRequest(emulatorUrl(o, emulatorPort), "GET", "/_localaws/probe", o.certificate.certFile), nullptr, false);
    // Closes every client socket, which is what lets the daemon start releasing its pipelines.
    load::LoadFigures f = clients.stop();
    // Every connection is gone: time how long the daemon takes to release the pipelines.
    const double closed = monotonicSeconds();
    // Teardown lasts until the daemon's thread count is within two of its idle count, the daemon
    // has ended, or 20 s have passed.
    while (!interrupted() && daemon.alive() && monotonicSeconds() - closed < 20 &&
           load::sampleProcess(daemon.pid()).threads > idle.threads + 2)
        pause(0.05);
    const double teardown = monotonicSeconds() - closed;
    // Read before stop(), which sends SIGTERM, so it shows whether the daemon outlived the load
    // itself.
    const bool daemonAlive = daemon.alive();
    const bool daemonClean = daemon.stop();
    emulator.stop();
    // Both servers are already stopped here, so an interrupted or failed point leaves no child
    // process running.
    if (interrupted()) throw std::runtime_error("interrupted; the point is not reported");
    if (!probe.is_object()) throw std::runtime_error("no figures from the emulator's probe");

    // Lost frames: per client, what was sent after the first frame the emulator saw, minus
    // what it received. Lost results: stamped by the emulator, never received.
    uint64_t lostFrames = 0, lostResults = 0, unstarted = 0;
    const auto& perClient = probe["clients"];
    for (size_t id = 0; id < f.clients.size(); ++id) {
        const auto& c = f.clients[id];
        // A client the probe does not list counts as never streamed and adds nothing to the
        // losses.
        auto it = perClient.find(std::to_string(id));
        if (it == perClient.end()) {
            ++unstarted;
            continue;
        }
        const int64_t first = (*it)[0], received = (*it)[2], results = (*it)[5];
        // From the first sequence the emulator saw through the last one sent: first 3 and last 999
        // expect 997. Only shortfalls count; a surplus is ignored.
        const int64_t expected = c.lastSequence - first + 1;
        if (expected > received) lostFrames += static_cast<uint64_t>(expected - received);
        // Results the emulator stamped beyond the transcripts this client received count as lost;
        // extra transcripts cancel nothing.
        if (results > static_cast<int64_t>(c.transcripts)) lostResults += static_cast<uint64_t>(results - static_cast<int64_t>(c.transcripts));
    }
    std::sort(f.downNs.begin(), f.downNs.end());
    // The busiest threads: the main executor and the network thread are single threads, so
    // one of them nearing a whole core is a limit whatever the core count.
    std::vector<double> busiest;
    // Each thread's share of one core over the window, for ids found in both samples; threads that
    // started or ended inside the window are left out.
    for (const auto& [tid, after] : threadsAfter)
        for (const auto& [tidBefore, before] : threadsBefore)
            if (tid == tidBefore) busiest.push_back((after - before) / window);
    std::sort(busiest.rbegin(), busiest.rend());
    // Pads with zeros so busiest[0] and busiest[1] exist when fewer than two threads matched.
    busiest.resize(std::max<size_t>(busiest.size(), 2));
    // 0.5 s of daemon CPU over 20 s with 100 streams gives 0.5e6 / 2000 = 250 microseconds per
    // stream-second.
    const double streamSeconds = streams * window;
    const double daemonCpu = daemonAfter.cpuSeconds - daemonBefore.cpuSeconds;
    // Adds the emulator's uplink frames over 100 ms to the clients' sends more than 100 ms behind
    // schedule.
    const uint64_t lateFrames = probe.value("over_100ms", 0ull) + f.lateSends;
    nlohmann::json r = {
        {"streams", streams},
        {"window_s", window},
        {"up_p50_us", probe.value("up_p50_ns", 0ull) / 1000.0},
        {"up_p99_us", probe.value("up_p99_ns", 0ull) / 1000.0},
        {"up_max_us", probe.value("up_max_ns", 0ull) / 1000.0},
        {"up_samples", probe.value("up_samples", 0ull)},
        {"down_p50_us", percentile(f.downNs, 0.50) / 1000.0},
        {"down_p99_us", percentile(f.downNs, 0.99) / 1000.0},
        {"down_max_us", (f.downNs.empty() ? 0 : f.downNs.back()) / 1000.0},
        {"down_samples", f.downNs.size()},
        {"cpu_us_per_stream_second", daemonCpu * 1e6 / streamSeconds},
        {"daemon_cpu_cores", daemonCpu / window},
        {"busiest_thread_cores", busiest[0]},
        {"second_thread_cores", busiest[1]},
        {"rss_kb_idle", idle.rssKb},
        {"rss_kb", daemonAfter.rssKb},
        {"rss_kb_per_pipeline", static_cast<double>(daemonAfter.rssKb - idle.rssKb) / streams},
        {"threads", daemonAfter.threads},
        {"threads_idle", idle.threads},
        {"lost", lostFrames + lostResults},
        {"lost_frames", lostFrames},
        {"lost_results", lostResults},
        {"out_of_order", probe.value("out_of_order", 0ull) + f.resultsOutOfOrder},
        {"late_frames", lateFrames},
        {"late_up_over_100ms", probe.value("over_100ms", 0ull)},
        {"late_sends", f.lateSends},
        {"late_down_over_100ms", f.downOver100ms},
        {"max_send_lag_us", f.maxSendLagNs / 1000.0},
        {"backlogged_sends", f.backloggedSends},
        {"clients_never_streamed", unstarted},
        {"connect_failures", f.connectFailures},
        {"closed_by_daemon", f.closedByDaemon},
        {"reconnects", f.reconnects},
        {"teardown_s", teardown},
        {"frames_sent", f.framesSent},
        {"transcripts", f.transcripts},
        {"captions", f.captions},
        {"audio_bytes", f.audioBytes},
        {"emulator_cpu_cores", (emulatorAfter.cpuSeconds - emulatorBefore.cpuSeconds) / window},
        {"clients_cpu_cores", (selfAfter.cpuSeconds - selfBefore.cpuSeconds) / window},
        {"daemon_survived", daemonAlive},
        {"daemon_clean_exit", daemonClean},
    };
    return r;
}

// One row per point, in the column order of the header main prints; flushed so each point of a
// long sweep shows as soon as it ends.
void printRow(const nlohmann::json& r) {
    std::printf("%6d | %7.0f %7.0f %8.0f | %7.0f %7.0f %8.0f | %8.1f %6.3f %5.2f | %7.1f %6d | %4llu %4llu %4llu | %5.2f %5.2f\n",
                r["streams"].get<int>(), r["up_p50_us"].get<double>(), r["up_p99_us"].get<double>(),
                r["up_max_us"].get<double>(), r["down_p50_us"].get<double>(), r["down_p99_us"].get<double>(),
                r["down_max_us"].get<double>(), r["cpu_us_per_stream_second"].get<double>(),
                r["daemon_cpu_cores"].get<double>(), r["busiest_thread_cores"].get<double>(),
                r["rss_kb_per_pipeline"].get<double>(), r["threads"].get<int>(),
                r["lost"].get<unsigned long long>(), r["out_of_order"].get<unsigned long long>(),
                r["late_frames"].get<unsigned long long>(), r["emulator_cpu_cores"].get<double>(),
                r["clients_cpu_cores"].get<double>());
    std::fflush(stdout);
}

// Only sets the flag; pause and the sweep poll it, so Ctrl-C ends the current point at the next
// check.
void onSignal(int) { gInterrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a write to a socket the daemon has closed fails with EPIPE instead of
    // ending this process.
    signal(SIGPIPE, SIG_IGN);
    rlimit files{};  // thousands of sockets here and in the daemon, which inherits the limit
    // Raises the soft limit on open files to the hard limit; if either call fails, the run
    // continues under the current limit.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The main thread is pinned before any client thread exists, so the epoll threads inherit
    // these CPUs; each child is pinned again to its own list when that list is not empty.
    load::pinToCpus(0, o.otherCpus);
    char dirTemplate[] = "/tmp/bench_load.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dirTemplate then holds the new directory's path.
    if (!mkdtemp(dirTemplate)) return 1;
    o.workDir = dirTemplate;
    if (o.tls) {
        if (!localaws::writeSelfSignedCertificate(o.workDir, "127.0.0.1", o.certificate)) {
            std::fprintf(stderr, "bench_load: could not make the emulator's certificate\n");
            return 1;
        }
        std::ifstream system("/etc/ssl/certs/ca-certificates.crt"), own(o.certificate.certFile);
        std::ostringstream trust;
        if (system) trust << system.rdbuf();  // absent on some machines: then ours alone
        trust << own.rdbuf();
        o.trustFile = writeFile(o.workDir, "trust.pem", trust.str());
    }

    std::vector<int> points;
    if (o.streams > 0) {
        points.push_back(o.streams);
    } else {
        // Fixed points above --max-streams are dropped, so the default of 4000 ends the sweep at
        // 4000.
        for (int n : {1, 10, 100, 200, 300, 400, 500, 1000, 1500, 2000, 3000, 4000, 6000, 8000})
            if (n <= o.maxStreams) points.push_back(n);
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("bench_load: daemon on CPUs %s, emulator and clients on %s (%ld online), %.0f s per point\n",
                o.daemonCpus.c_str(), o.otherCpus.c_str(), cores, o.seconds);
    std::printf("     N |  up p50     p99      max | dn p50     p99      max | cpu us/ss  cores   top | KB/pipe thrds | lost ooo late | emu   clients\n"
                "       |   (microseconds, daemon's added latency)     | (daemon; top: busiest thread) |               |                | (cores)\n");
    nlohmann::json runs = nlohmann::json::array();
    int status = 0;
    int largestOnTime = 0;  // every point up to it was clean
    bool cleanSoFar = true;
    for (int n : points) {
        if (interrupted()) break;
        try {
            nlohmann::json r = runPoint(o, n);
            printRow(r);
            runs.push_back(r);
            // A point is clean only when nothing was lost, reordered or late, every client
            // streamed and the daemon closed no connection.
            const bool clean = r["lost"] == 0 && r["out_of_order"] == 0 && r["late_frames"] == 0 &&
                               r["clients_never_streamed"] == 0 && r["closed_by_daemon"] == 0;
            cleanSoFar = cleanSoFar && clean;
            // Tracks only an unbroken run of clean points: after one unclean point below 1000,
            // later clean points no longer raise it.
            if (cleanSoFar) largestOnTime = n;
            // The fixed points up to 1000 always run, so the curve shows; beyond them the
            // sweep goes on only while nothing was lost, reordered or late.
            if (!clean && n >= 1000) break;
        } catch (const std::exception& e) {
            // Any exception ends the sweep with status 1; the points finished so far are still
            // printed and written.
            std::fprintf(stderr, "bench_load: N=%d: %s\n", n, e.what());
            status = 1;
            break;
        }
    }
    double load1 = 0;
    // The first field of /proc/loadavg is the one-minute load average; it stays 0 if the file
    // cannot be read.
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load1) != 1) load1 = 0;
        std::fclose(f);
    }
    nlohmann::json out = {{"nproc", cores},
                          {"daemon_cpus", o.daemonCpus},
                          {"other_cpus", o.otherCpus},
                          {"seconds_per_point", o.seconds},
                          {"tls", o.tls},
                          {"load_average_at_end", load1},
                          {"largest_n_on_time", largestOnTime},
                          {"runs", runs}};
    std::printf("largest N with nothing lost, out of order or late: %d\n", largestOnTime);
    if (!o.json.empty()) std::ofstream(o.json) << out.dump(2) << "\n";
    if (!o.keepLogs) {
        // Removes only the files a run writes, by name; rmdir then deletes the directory only if
        // it is empty.
        for (const char* name : {"localaws.log", "vqxgated.log", "script.json", "daemon.json", "cert.pem", "key.pem", "trust.pem"})
            std::remove((o.workDir + "/" + name).c_str());
        rmdir(o.workDir.c_str());
    } else {
        std::printf("logs kept in %s\n", o.workDir.c_str());
    }
    // 130 is the usual shell exit status for a run ended by SIGINT.
    return interrupted() ? 130 : status;
}
