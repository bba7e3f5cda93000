// A pipeline's serial queue of reply steps (Translate or companion, caption, synthesis, and
// the transcription messages that must not overtake them) on the process-wide reply pool:
// steps run one at a time, in the order queued, each as a pool task of its own so pipelines
// take turns on the pool's threads. A step marked gated waits, with everything behind it,
// until the gate opens (the voice catalogue is ready), without occupying a pool thread.
// Owned by its pipeline; every pool task holds a reference on the owner. Any thread may
// call it, except stopAndWait from a pool thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "shared/ReferenceCountedObject.h"
#include "shared/ThreadSafety.h"

class WorkerPool;

namespace AwsServices {

class ReplyQueue {
public:
    // pool must outlive the queue's tasks (the services stop it only after every pipeline).
    ReplyQueue(ReferenceCountedObject& owner, WorkerPool* pool);
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;

    // Queues a step; false (and the step is dropped) once stopped.
    bool push(std::function<void()> step, bool gated = false);
    // Runs step at once on the calling thread when nothing is queued or running, else
    // queues it behind the rest. Only one thread may use it (the pipeline's loop), so
    // nothing can slip in between the look and the run. Dropped once stopped.
    void runInOrder(std::function<void()> step);
    // Gated steps wait while the gate is closed; opening it resumes the queue.
    void setGate(bool open);
    // Runs task on the pool beside the steps (it neither waits for them nor holds them up),
    // counted like a step by stopAndWait. False when stopped or no pool takes it.
    bool runBeside(std::function<void()> task);
    // Drops the queued steps, refuses new ones and returns once no step or beside task of
    // this queue runs any more, and none will: a step whose pool task is still queued behind
    // other pipelines' is not waited for (it runs nothing when its turn comes; until then its
    // task holds a reference on the owner). A beside task is waited for, queued or not. The
    // caller makes the running ones end promptly (it cancels their service calls first).
    void stopAndWait();
    bool stopped() const;
    // No step queued or running.
    bool idle() const;

private:
    struct Step {
        std::function<void()> run;
        bool gated = false;
    };
    // Counts the pool tasks stopAndWait waits for; shared with them so the last one can
    // leave after the owner is gone.
    struct Activity {
        Mutex mutex;
        std::condition_variable idle;
        size_t tasks GUARDED_BY(mutex) = 0;  // beside tasks launched, steps begun; not yet ended
        bool stopped GUARDED_BY(mutex) = false;  // no step begins any more
    };

    bool frontReadyLocked() const REQUIRES(mutex_);
    void launchLocked() REQUIRES(mutex_);
    // waitedWhileQueued: stopAndWait waits for the task from now on (a beside task), not
    // only once it has begun (a step).
    bool launch(std::function<void()> task, bool waitedWhileQueued);
    void runNext();

    ReferenceCountedObject& owner_;
    WorkerPool* const pool_;
    const std::shared_ptr<Activity> activity_;

    mutable Mutex mutex_;
    std::deque<Step> steps_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;  // a pool task is running or about to run the front step
    bool gateOpen_ GUARDED_BY(mutex_) = true;
    bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace AwsServices
