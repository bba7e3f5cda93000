// An event loop on a thread of its own for tests and benchmarks that make Transcribe streams
// without a client connection: the stream client runs its calls there (as
// ClientConfiguration::streamLoop), and run() does a piece of work on the loop's thread (the
// stream's audio side may be used only there) and waits for it. The owner creates and
// destroys it; run() may be called from any thread but the loop's own.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "shared/EventLoop.h"

namespace testsupport {

class StreamLoop {
public:
    explicit StreamLoop(std::string name = "streamLoop") : loop_(std::move(name), 0, nullptr) {
        started_ = loop_.start();
    }
    ~StreamLoop() { loop_.stop(); }
    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

    bool started() const { return started_; }
    EventLoop* get() { return &loop_; }

    // Runs work on the loop's thread and returns once it has run; false (work not run) when
    // the loop is not running.
    bool run(const std::function<void()>& work) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        if (!loop_.post([&work, done] {
                work();
                done->set_value();
            }))
            return false;
        done.reset();  // the task's copy alone keeps the promise: a task dropped unrun breaks it
        try {
            ran.get();
            return true;
        } catch (const std::future_error&) {
            return false;  // the loop stopped meanwhile and dropped the task unrun
        }
    }

private:
    EventLoop loop_;
    bool started_ = false;
};

}  // namespace testsupport
