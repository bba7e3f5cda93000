#include "shared/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "shared/ILogger.h"

extern char** environ;

namespace {

constexpr size_t kPieceLimit = 8190;  // characters per piece of a longer line (8191 bytes with its NUL)
constexpr size_t kReadChunk = 8192;
constexpr int kPassWaitMs = 100;      // short, so that cancellation is noticed promptly

enum class Outcome { kEnded, kTimedOut, kCancelled, kWaitFailed, kPipeException };

// Collects output the way a line-by-line reader with an 8191-byte buffer would: each piece
// (a line with its newline, or 8190 characters of a longer one) contributes only the text
// before its first NUL byte.
class PieceCollector {
public:
    void add(const char* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            char c = data[i];
            if (c == '\0') {
                cutAtNul_ = true;
            } else if (!cutAtNul_) {
                text_.push_back(c);
            }
            if (c == '\n' || ++pieceLength_ >= kPieceLimit) {
                pieceLength_ = 0;
                cutAtNul_ = false;
            }
        }
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    size_t pieceLength_ = 0;
    bool cutAtNul_ = false;
};

class Deadline {
public:
    Deadline(uint64_t timeoutMs, const std::atomic<bool>* cancel)
        : start_(std::chrono::steady_clock::now()), timeoutMs_(timeoutMs), cancel_(cancel) {}

    bool passed() const { return cancelled() || timedOut(); }
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }
    bool timedOut() const {
        std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
        return elapsed.count() >= static_cast<double>(timeoutMs_);
    }

private:
    std::chrono::steady_clock::time_point start_;
    uint64_t timeoutMs_;
    const std::atomic<bool>* cancel_;
};

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child leads a process group of its own (so it can be killed with everything it
    // started), reads /dev/null, writes its output to outputFd, keeps the daemon's standard
    // error and none of its other descriptors, and starts with default signal handling.
    void prepare(int outputFd) {
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setpgroup(&attributes_, 0);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    int spawn(pid_t* pid, const char* command) {
        char shell[] = "/bin/sh";
        char dashC[] = "-c";
        char* argv[] = {shell, dashC, const_cast<char*>(command), nullptr};
        return posix_spawn(pid, shell, &actions_, &attributes_, argv, environ);
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Keeps a pipe end off descriptors 0..2 so that moving it onto standard output in the
// child cannot collide with the child's own standard streams.
int aboveStandardStreams(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Starts "/bin/sh -c command" with its standard output on a pipe. Returns 0 and fills pid
// and readFd (non-blocking), or an errno value.
int startShell(const char* command, pid_t* pid, int* readFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    fds[0] = aboveStandardStreams(fds[0]);
    fds[1] = aboveStandardStreams(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        int error = errno;
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        return error;
    }
    SpawnSetup setup;
    setup.prepare(fds[1]);
    int error = setup.spawn(pid, command);
    close(fds[1]);
    if (error != 0) {
        close(fds[0]);
        return error;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    *readFd = fds[0];
    return 0;
}

void reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The group still exists while its leader is unreaped, so the id cannot have been reused.
void killGroupAndReap(pid_t pid) {
    kill(-pid, SIGKILL);
    reap(pid);
}

// True once the command has exited; it is left unreaped, so its group id stays reserved.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return true;  // nothing left to wait for
        }
    }
    return info.si_pid == pid;
}

// After its output has ended the command normally exits at once; one that stays past the
// time limit (or a cancellation) is killed rather than allowed to hold the thread. Either
// way the rest of its group goes with it: background children a companion leaves behind
// would otherwise pile up for as long as the daemon runs.
void awaitExit(pid_t pid, const Deadline& deadline) {
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    while (!hasExited(pid) && !deadline.passed()) {
        if (pidFd >= 0) {
            pollfd exitWatch{pidFd, POLLIN, 0};
            poll(&exitWatch, 1, kPassWaitMs);
        } else {
            poll(nullptr, 0, kPassWaitMs);
        }
    }
    killGroupAndReap(pid);
    if (pidFd >= 0) {
        close(pidFd);
    }
}

Outcome collectOutput(int fd, const Deadline& deadline, PieceCollector& output) {
    char chunk[kReadChunk];
    while (true) {
        pollfd watch{fd, POLLIN, 0};
        int ready = poll(&watch, 1, kPassWaitMs);
        int waitError = errno;
        // The limit is checked before readiness, so output ready at that moment is not read.
        if (deadline.cancelled()) {
            return Outcome::kCancelled;
        }
        if (deadline.timedOut()) {
            return Outcome::kTimedOut;
        }
        if (ready < 0) {
            if (waitError == EINTR) {
                continue;
            }
            return Outcome::kWaitFailed;
        }
        if (ready == 0) {
            continue;
        }
        if (watch.revents & (POLLERR | POLLNVAL)) {
            return Outcome::kPipeException;
        }
        if (!(watch.revents & (POLLIN | POLLHUP))) {
            continue;
        }
        ssize_t count = read(fd, chunk, sizeof chunk);
        if (count > 0) {
            output.add(chunk, static_cast<size_t>(count));
        } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
            return Outcome::kEnded;  // end of output; a read error ends it the same way
        }
    }
}

void reportFailure(ILogger* logger, const char* tag, Outcome outcome, const char* command) {
    if (logger == nullptr) {
        return;
    }
    switch (outcome) {
        case Outcome::kTimedOut:
            logger->e(tag, "command '%s' timed out", command);
            break;
        case Outcome::kWaitFailed:
            // Says select() though the wait is poll(): kept on purpose, operators' alerts match the text.
            logger->e(tag, "select() failed on pipe for command '%s'", command);
            break;
        case Outcome::kPipeException:
            logger->e(tag, "pipe exception for command '%s'", command);
            break;
        case Outcome::kCancelled:
            // The caller is going away on purpose (a destroyed pipeline): no failure of the command.
            logger->d(tag, "command '%s' cancelled", command);
            break;
        case Outcome::kEnded:
            break;
    }
}

}  // namespace

std::string runCommand(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs,
                       const std::atomic<bool>* cancel) {
    Deadline deadline(timeoutMs, cancel);
    const char* logTag = tag != nullptr ? tag : "";
    // A caller that is already cancelled (a pipeline being destroyed working through its
    // queued transcripts) must not pay for a shell start and a wait pass per transcript:
    // its owner is waiting for it on the thread that serves every client.
    if (cancel != nullptr && cancel->load()) {
        reportFailure(logger, logTag, Outcome::kCancelled, command != nullptr ? command : "");
        return std::string();
    }
    pid_t pid = -1;
    int readFd = -1;
    int error = command != nullptr ? startShell(command, &pid, &readFd) : EINVAL;
    if (error != 0) {
        if (logger != nullptr) {
            // Says popen() though the shell is spawned: kept on purpose, operators' alerts match the text.
            logger->e(logTag, "popen() failed with error %d for '%s'", error, command != nullptr ? command : "");
        }
        return std::string();
    }
    PieceCollector output;
    Outcome outcome = collectOutput(readFd, deadline, output);
    close(readFd);
    if (outcome != Outcome::kEnded) {
        reportFailure(logger, logTag, outcome, command);
        killGroupAndReap(pid);
        return std::string();  // partial output is discarded
    }
    awaitExit(pid, deadline);
    return output.take();
}
