#include "localaws/ProgramRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace localaws {

namespace {

constexpr size_t kStderrKept = 1024;
constexpr size_t kChunk = 64 * 1024;
constexpr int kPassMs = 50;  // short, so that a cancellation is noticed promptly

int64_t monoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps a pipe end off descriptors 0..2, so that moving the child's ends onto its standard
// streams cannot collide with them when the emulator itself runs with one of those closed.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = aboveStandardStreams(fds[0]);
        write = aboveStandardStreams(fds[1]);
        return read >= 0 && write >= 0;
    }
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
};

// Writing to a program that stopped reading raises SIGPIPE, which must end neither the
// emulator nor a test: it stays blocked on this thread for the run, and one left pending
// is consumed before the thread's mask is restored.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlocked() {
        const timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
};

// Starts the program as the leader of a new process group, with the three pipe ends as its
// standard streams, none of our other descriptors, and default signal handling.
int spawn(const std::vector<std::string>& argv, int in, int out, int err, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// True once the program has exited; it is left unreaped, so its group id stays reserved
// for the kill that follows.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid == pid;
}

// Kills what is left of the group and reaps the leader; returns its wait status.
int killGroupAndReap(pid_t pid) {
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return line;
}

// Moves the input into the program, its output and error out of it, until both outputs end
// or a limit is crossed; returns the failure, "" when the outputs ended within the limits.
std::string exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, int64_t deadline,
                     const ProgramLimits& limits, const std::atomic<bool>* cancel, std::string& output,
                     std::string& errorText) {
    size_t written = 0;
    if (input.empty()) closeFd(in.write);
    char chunk[kChunk];
    while (out.read >= 0 || err.read >= 0) {
        if (cancel && cancel->load()) return "cancelled";
        const int64_t left = deadline - monoMs();
        if (left <= 0) return "timed out after " + std::to_string(limits.timeoutMs) + " ms";
        pollfd fds[3];
        nfds_t count = 0;
        int inIndex = -1, outIndex = -1, errIndex = -1;
        if (in.write >= 0) fds[inIndex = static_cast<int>(count++)] = {in.write, POLLOUT, 0};
        if (out.read >= 0) fds[outIndex = static_cast<int>(count++)] = {out.read, POLLIN, 0};
        if (err.read >= 0) fds[errIndex = static_cast<int>(count++)] = {err.read, POLLIN, 0};
        if (poll(fds, count, static_cast<int>(std::min<int64_t>(left, kPassMs))) <= 0) continue;
        if (inIndex >= 0 && fds[inIndex].revents) {
            const ssize_t n = ::write(in.write, input.data() + written, std::min(input.size() - written, kChunk));
            if (n > 0) written += static_cast<size_t>(n);
            // A program that stops reading early gets no more; its output still counts.
            if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) closeFd(in.write);
        }
        if (outIndex >= 0 && fds[outIndex].revents) {
            const ssize_t n = ::read(out.read, chunk, sizeof chunk);
            if (n > 0) {
                if (output.size() + static_cast<size_t>(n) > limits.maxOutputBytes)
                    return "wrote more than " + std::to_string(limits.maxOutputBytes) + " bytes";
                output.append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closeFd(out.read);
            }
        }
        if (errIndex >= 0 && fds[errIndex].revents) {
            const ssize_t n = ::read(err.read, chunk, sizeof chunk);
            if (n > 0) {
                errorText.append(chunk, std::min(static_cast<size_t>(n), kStderrKept - std::min(kStderrKept, errorText.size())));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closeFd(err.read);
            }
        }
    }
    return "";
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended abnormally";
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input, const ProgramLimits& limits,
                         const std::atomic<bool>* cancel) {
    ProgramResult result;
    const std::string name = argv.empty() ? "" : argv[0];
    if (argv.empty()) {
        result.failure = "no program given";
        return result;
    }
    SigpipeBlocked sigpipe;
    const int64_t deadline = monoMs() + limits.timeoutMs;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.failure = "cannot start " + name + ": " + std::strerror(errno);
        return result;
    }
    pid_t pid = -1;
    if (const int error = spawn(argv, in.read, out.write, err.write, pid); error != 0) {
        result.failure = "cannot start " + name + ": " + std::strerror(error);
        return result;
    }
    closeFd(in.read);
    closeFd(out.write);
    closeFd(err.write);
    setNonBlocking(in.write);
    setNonBlocking(out.read);
    setNonBlocking(err.read);
    std::string errorText;
    std::string failure = exchange(in, out, err, input, deadline, limits, cancel, result.output, errorText);
    closeFd(in.write);  // the end of its input, for a program still reading after closing its outputs
    if (failure.empty()) {
        // Both outputs ended: the program normally exits at once, but one that lingers is
        // still held to the time limit.
        const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        while (!hasExited(pid) && failure.empty()) {
            const int64_t left = deadline - monoMs();
            if (cancel && cancel->load()) failure = "cancelled";
            else if (left <= 0) failure = "timed out after " + std::to_string(limits.timeoutMs) + " ms";
            else if (pidFd >= 0) {
                pollfd exitWatch{pidFd, POLLIN, 0};
                poll(&exitWatch, 1, static_cast<int>(std::min<int64_t>(left, kPassMs)));
            } else {
                poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, kPassMs)));
            }
        }
        if (pidFd >= 0) ::close(pidFd);
    }
    const int status = killGroupAndReap(pid);
    if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failure = describeStatus(status);
    if (!failure.empty()) {
        result.failure = name + " " + failure;
        if (const std::string line = firstLine(errorText); !line.empty()) result.failure += " (" + line + ")";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace localaws
