// Runs one of the project's programs as a child process for a test: standard
// output and error are collected line by line on a reader thread, so a test can wait for
// a line, send a signal and wait for the exit status. The child is killed if still running
// when the object goes away. Methods are safe to call from the test thread.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class ChildProcess {
public:
    // extraEnvironment: "NAME=value" entries added to the test's own environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = extraEnvironment;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        readFd_ = fds[0];
        reader_ = std::thread([this] { readOutput(); });
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitExit(5000);
        }
        if (reader_.joinable()) reader_.join();
        if (readFd_ >= 0) close(readFd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) {
        if (pid_ > 0 && !status_) kill(pid_, number);
    }

    // The first output line holding text, waiting up to timeoutMs for it.
    std::optional<std::string> waitForLine(const std::string& text, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& line : lines_)
                if (line.find(text) != std::string::npos) return (found = line), true;
            return outputEnded_;
        });
        return found;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool hasLine(const std::string& text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string output() {
        std::string all;
        for (const auto& line : lines()) all += line + "\n";
        return all;
    }

    // The raw wait status once the child has ended, or nothing after timeoutMs.
    std::optional<int> waitExit(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!status_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (status_ && reader_.joinable()) reader_.join();  // all output is in once it exited
        return status_;
    }

private:
    void readOutput() {
        // The lines of each read are added under one lock: a daemon at debug level writes
        // tens of thousands of lines a second, and a reader that falls behind fills the
        // pipe and makes the child wait for it.
        std::string pending;
        std::vector<char> chunk(65536);
        std::vector<std::string> complete;
        ssize_t got;
        while ((got = read(readFd_, chunk.data(), chunk.size())) > 0) {
            pending.append(chunk.data(), static_cast<size_t>(got));
            size_t start = 0;
            size_t newline;
            while ((newline = pending.find('\n', start)) != std::string::npos) {
                complete.push_back(pending.substr(start, newline - start));
                start = newline + 1;
            }
            pending.erase(0, start);
            if (!complete.empty()) addLines(complete);
        }
        if (!pending.empty()) addLine(pending);
        std::lock_guard<std::mutex> lock(mutex_);
        outputEnded_ = true;
        changed_.notify_all();
    }
    void addLine(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    void addLines(std::vector<std::string>& lines) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& line : lines) lines_.push_back(std::move(line));
        lines.clear();
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int readFd_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;  // guarded by mutex_
    bool outputEnded_ = false;        // guarded by mutex_
};

}  // namespace testsupport
