/*
 * Starts and stops the benchmark's child processes, reads their CPU time, memory and thread count
 * from /proc, and provides the loopback helpers a run needs: a free port, waiting for a log line
 * or an accepting port, and one libcurl request. ChildProcess holds only a pid: start forks and
 * execs with output sent to a log, alive checks without blocking, and stop escalates from SIGTERM
 * to SIGKILL and reaps the child. CPU lists such as "0,1" or "2-7" go through parseCpus for both
 * pinning and counting. The waiting helpers poll in fixed 10 or 20 ms steps until a timeout.
 */
#include "load/Servers.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace load {

namespace {

// For "0-1,4" this sets CPUs 0, 1 and 4 and counts 3; a part that is not a number throws inside
// stoi and returns false. An empty list, or only reversed ranges such as "5-2", sets nothing and
// also returns false.
bool parseCpus(const std::string& cpus, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::stringstream in(cpus);
    std::string part;
    int count = 0;
    while (std::getline(in, part, ',')) {
        const size_t dash = part.find('-');
        try {
            const int first = std::stoi(part.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
            // CPUs at or past CPU_SETSIZE are skipped, so the fixed-size set is never written out
            // of range.
            for (int c = first; c <= last && c < CPU_SETSIZE; ++c, ++count) CPU_SET(c, &set);
        } catch (const std::exception&) {
            return false;
        }
    }
    return count > 0;
}

double cpuSecondsOfStat(const std::string& path);  // user + system of a /proc stat file

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

void ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cpus, const std::string& logFile) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (const auto& e : env) environment.push_back(e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC closes this descriptor itself at exec, while the dup2 copies on 1 and 2 do not
    // carry the flag and stay open for the new program.
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) throw std::runtime_error("cannot create " + logFile);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(log);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // A child outliving a killed benchmark would hold its port and CPU.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal is armed only now; if the parent already died between fork and prctl,
        // nothing would ever send it, so the child quits at once.
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        // A blocked-signal mask survives fork and exec, so it is cleared; otherwise the SIGTERM
        // sent by stop could stay blocked in the new program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!cpus.empty()) pinToCpus(0, cpus);
        dup2(log, 1);
        dup2(log, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(log);
    pid_ = pid;
}

bool ChildProcess::alive() const {
    // WNOHANG returns 0 while the child runs; once it has exited this call reaps it, and later
    // calls return -1, so alive stays false.
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool ChildProcess::stop(int timeoutMs) {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    // 10 ms steps, so the default 8000 ms allows about 800 checks; r < 0 means there is no child
    // left to wait for and counts as not ended.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || r < 0) {
            ended = r == pid_;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // A child that needed SIGKILL, died of a signal or exited with a non-zero code reports false.
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ProcSample sampleProcess(pid_t pid) {
    const std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
    ProcSample s;
    s.cpuSeconds = cpuSecondsOfStat(base + "/stat");
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
    }
    return s;
}

namespace {

double cpuSecondsOfStat(const std::string& path) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks or ')', so fields are counted from the last
    // ')'; an unreadable file gives empty text and 0 seconds.
    const size_t close = text.rfind(')');  // the name may hold blanks
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after ") " begins at field 3, so utime and stime are fields 14 and 15, in clock
    // ticks: 250 ticks at 100 per second give 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::vector<std::pair<int, double>> threadCpuSeconds(pid_t pid) {
    std::vector<std::pair<int, double>> threads;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return threads;
    while (dirent* entry = readdir(dir)) {
        // Only numeric names are thread ids, which skips "." and ".."; the order is readdir's, so
        // callers match threads by id.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        threads.emplace_back(std::atoi(entry->d_name), cpuSecondsOfStat(base + "/" + entry->d_name + "/stat"));
    }
    closedir(dir);
    return threads;
}

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double monotonicSeconds() { return static_cast<double>(monotonicNs()) / 1e9; }

bool pinToCpus(pid_t pid, const std::string& cpus) {
    cpu_set_t set;
    return parseCpus(cpus, set) && sched_setaffinity(pid, sizeof set, &set) == 0;
}

int cpuCountOf(const std::string& cpus) {
    cpu_set_t set;
    return parseCpus(cpus, set) ? CPU_COUNT(&set) : 0;
}

uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    uint16_t port = 0;
    socklen_t size = sizeof address;
    // Binding port 0 lets the kernel pick a free port, read back with getsockname; 0 is returned
    // when bind or getsockname fails.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

std::string waitForLine(const std::string& file, const std::string& prefix, int timeoutMs, const ChildProcess& child) {
    // The file is reread from the start each step, and the loop ends once the child has exited, so
    // a crashed server returns "" early.
    for (int waited = 0; waited < timeoutMs && child.alive(); waited += 10) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

bool waitForPort(uint16_t port, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string httpRequest(const std::string& baseUrl, const std::string& method, const std::string& path,
                        const std::string& caFile) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return "";
    std::string body;
    const std::string url = baseUrl + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    // The unary + turns the captureless lambda into the plain function pointer curl's C interface
    // needs; returning the full size tells curl every byte was taken.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    long status = 0;
    // A transport error and any status other than 200 both give "", the same as an empty 200 body.
    const bool ok = curl_easy_perform(easy) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_easy_cleanup(easy);
    return ok ? body : "";
}

}  // namespace load
