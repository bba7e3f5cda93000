// A pipeline's serial queue of reply steps (Translate or companion with its caption, Polly
// synthesis) and of the messages that must not overtake them (transcriptions, error
// reports). A step runs on the process-wide reply pool, a pool task of its own so pipelines
// take turns on the pool's threads; what it hands to emit() comes back to the pipeline's
// event loop as one posted task and goes to the sink there, and only then does the next step
// begin. Messages made on the loop go to the sink at once when nothing is queued, else
// behind the steps queued before them. So the sink (the client's output) is fed on the loop
// only, in the pipeline's order.
// A step marked gated waits, with everything behind it, until the gate opens (the voice
// catalogue is ready); no step begins while the client's output is busy (setOutputBusy); a
// step no thread can run is failed on the loop (its fail callback reports it). Waiting holds
// no pool thread.
// Owned by its pipeline; every pool task and loop task holds a reference on the owner.
// push, runInOrder and setOutputBusy: the loop; emit, setGate, runBeside, stopped: any
// thread; stopAndWait: any thread but a pool thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "shared/ReferenceCountedObject.h"
#include "shared/ThreadSafety.h"

class EventLoop;
class WorkerPool;

namespace AwsServices {

class ReplyQueue {
public:
    // One message for the client.
    struct Output {
        unsigned short type = 9;  // 9 JSON text, 4 audio
        std::vector<uint8_t> bytes;
        unsigned short index = 0;
    };
    using Sink = std::function<void(const Output&)>;

    // pool must outlive the queue's tasks (the services stop it only after every pipeline);
    // loop is the pipeline's, where sink is called.
    ReplyQueue(ReferenceCountedObject& owner, WorkerPool* pool, EventLoop* loop, Sink sink);
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;

    // Queues a step; false (and the step is dropped) once stopped. failed, if given, runs on
    // the loop instead of step when no pool thread can run it, and reports that failure.
    bool push(std::function<void()> step, bool gated = false, std::function<void()> failed = nullptr);
    // Runs step (which feeds the sink itself) on the loop at once when nothing is queued or
    // running, else behind the rest. Dropped once stopped.
    void runInOrder(std::function<void()> step);
    // A message for the client. From a step: delivered with the step's other messages once
    // it ends. On the loop: as runInOrder. From any other thread: carried to the loop first.
    void emit(Output output);
    // Gated steps wait while the gate is closed; opening it resumes the queue.
    void setGate(bool open);
    // While busy, no further step begins.
    void setOutputBusy(bool busy);
    // Runs task on the pool beside the steps (it neither waits for them nor holds them up),
    // waited for by stopAndWait even while still queued. False when stopped or no pool thread
    // can run it.
    bool runBeside(std::function<void()> task);
    // Drops the queued steps, refuses new ones and returns once no step or beside task of
    // this queue runs any more and none holds a reference on the owner. A step whose pool
    // task has not begun (queued behind other pipelines' steps) is taken back, not waited
    // for, and never runs; a beside task is waited for, queued or not. The caller makes the
    // running ones end promptly (it cancels their service calls first).
    void stopAndWait();
    bool stopped() const;
    // No step queued or running.
    bool idle() const;

    // Steps and beside tasks under way in every queue of the process (running, their
    // messages on the way to the loop, or a resumption posted there); steps waiting for the
    // gate or the client's output are not counted. For tests that wait for the replies to settle.
    static size_t workInFlight();

private:
    struct Step {
        std::function<void()> run;
        std::function<void()> fail;
        bool gated = false;
        bool onLoop = false;  // a message in order (runInOrder), not a pool step
    };
    // Counts the pool tasks stopAndWait waits for; shared with them so the last one can
    // leave after the owner is gone.
    struct Activity {
        Mutex mutex;
        std::condition_variable idle;
        size_t tasks GUARDED_BY(mutex) = 0;  // pool tasks launched and not taken back; not yet ended
    };
    // Who runs a pool task: the pool thread that takes it, or a stop (or a launch that found
    // no thread) that takes it back first.
    // A beside task is never taken back by a stop: the voice catalogue's next listing waits
    // for the one it runs.
    struct Ticket {
        std::atomic<bool> taken{false};
        bool beside = false;
    };
    struct InFlight;

    // Loop: runs the messages in front and begins the next step when it may.
    void advance();
    // Advances on the loop, from any thread.
    void advanceOnLoop();
    bool launchStepLocked(Step& step) REQUIRES(mutex_);
    bool launchLocked(std::function<void()> task, bool beside = false) REQUIRES(mutex_);
    void giveBack(const std::shared_ptr<Ticket>& ticket);
    // Loop: a step's messages, then the next step.
    void finish(std::vector<Output> outbox);
    // Loop: a step no thread runs reports its failure in its place.
    void failOnLoop(Step& step);
    bool onLoop() const;
    // Posts task to the loop holding a reference on the owner; false when the loop is gone.
    bool post(std::function<void()> task);

    ReferenceCountedObject& owner_;
    WorkerPool* const pool_;
    EventLoop* const loop_;
    const Sink sink_;
    const std::shared_ptr<Activity> activity_;

    mutable Mutex mutex_;
    std::deque<Step> steps_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;  // a step runs, or its messages are on the way to the loop
    bool gateOpen_ GUARDED_BY(mutex_) = true;
    bool outputBusy_ GUARDED_BY(mutex_) = false;
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::vector<std::shared_ptr<Ticket>> tickets_ GUARDED_BY(mutex_);  // pool tasks not yet begun
};

}  // namespace AwsServices
