// The two servers a load run drives: the emulator (localaws --probe) and the daemon, each a
// child process on loopback, pinned to its own CPUs, stopped by the destructor whatever
// happened. Also the reads of /proc the run reports. Used by the load program's main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace load {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with extra environment entries, standard output and error into logFile,
    // restricted to cpus ("0,1", "2-7"; empty for no restriction). Throws on failure.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cpus, const std::string& logFile);
    // SIGTERM, then SIGKILL after timeoutMs; true when it ended by itself with status 0.
    bool stop(int timeoutMs = 8000);
    bool alive() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct ProcSample {
    double cpuSeconds = 0;  // user + system
    long rssKb = 0;
    int threads = 0;
};
ProcSample sampleProcess(pid_t pid);  // pid 0: this process
// CPU seconds (user + system) of each thread of pid, by thread id.
std::vector<std::pair<int, double>> threadCpuSeconds(pid_t pid);
double monotonicSeconds();
uint64_t monotonicNs();

// CPU list parsing for sched_setaffinity ("0,1", "2-7", "0-1,4").
bool pinToCpus(pid_t pid, const std::string& cpus);
int cpuCountOf(const std::string& cpus);

// A free TCP port on 127.0.0.1 (bound and released).
uint16_t freeLoopbackPort();
// Polls file until it holds a line that starts with prefix; returns the rest of that line.
std::string waitForLine(const std::string& file, const std::string& prefix, int timeoutMs, const ChildProcess& child);
// Connects until the port accepts or timeoutMs passes.
bool waitForPort(uint16_t port, int timeoutMs);
// One request to baseUrl + path ("http://127.0.0.1:PORT" or https with caFile to trust);
// returns the body of a 200 answer, "" otherwise.
std::string httpRequest(const std::string& baseUrl, const std::string& method, const std::string& path,
                        const std::string& caFile = "");

}  // namespace load
