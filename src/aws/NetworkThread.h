// A network thread of the streaming calls: its curl multi handle drives its transcription
// transfers through curl's socket interface and epoll, so each wake-up costs in proportion to
// the sockets that are ready, not to the streams open. It is woken at once (an eventfd) when
// audio is queued, so paused uploads are resumed on the thread that owns them. A few such
// threads (up to one per core, at most four) are shared by the transcription clients through
// acquire(), which hands out the least used; a thread starts with its first user and stops
// with its last.
// add/wake/cancel may be called from any thread; the transfer hooks run on the network thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "shared/ThreadSafety.h"

namespace awswire {

// One transfer driven by the network thread. Every hook runs on the network thread.
class NetworkTransfer {
public:
    virtual ~NetworkTransfer() = default;
    virtual CURL* handle() = 0;
    // Data was queued: resume the upload if the read callback paused it. True when the
    // transfer has nothing more to do and should be ended now as a success.
    virtual bool resume() = 0;
    // The transfer is over (already removed from the multi handle); result is curl's code,
    // CURLE_ABORTED_BY_CALLBACK after cancel(), CURLE_OPERATION_TIMEDOUT after idle expiry.
    virtual void finished(CURLcode result) = 0;
    // Checked about once a second: true ends the transfer as timed out.
    virtual bool idleExpired(std::chrono::steady_clock::time_point now) = 0;
    // True once its owner asked for a cancel (safe from any thread); such a transfer is
    // ended instead of started when its add arrives after the cancel.
    virtual bool cancelRequested() const = 0;
};

class NetworkThread {
public:
    static std::shared_ptr<NetworkThread> acquire();
    // How many network threads acquire() spreads its users over.
    static size_t poolSize();
    ~NetworkThread();  // stops and joins the thread; never called on the network thread
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    void add(std::shared_ptr<NetworkTransfer> transfer);
    void wake(std::shared_ptr<NetworkTransfer> transfer);
    void cancel(std::shared_ptr<NetworkTransfer> transfer);
    bool onNetworkThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    NetworkThread();
    void run();
    void applyCommands() EXCLUDES(mutex_);
    void collectDone();
    void checkIdle();
    void end(CURL* easy, CURLcode result);
    // Waits for ready sockets, the wake-up or curl's timer and lets curl act on them.
    void waitAndAct();
    void act(curl_socket_t socket, int events);
    // Lets curl write at once on sockets it newly wants to write on (see the definition).
    void tryWrites();
    // Brings the epoll registrations up to date with what curl asked for during this turn.
    void applyInterest();
    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* registered);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    // Queues a command under the lock; wakes the thread when the queue was empty.
    enum class Command { kAdd, kWake, kCancel };
    void post(Command command, std::shared_ptr<NetworkTransfer> transfer) EXCLUDES(mutex_);

    CURLM* multi_ = nullptr;
    int epoll_ = -1;
    int wakeFd_ = -1;  // eventfd: commands are waiting
    Mutex mutex_;
    std::vector<std::shared_ptr<NetworkTransfer>> pendingAdds_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<NetworkTransfer>> pendingWakes_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<NetworkTransfer>> pendingCancels_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    // Network thread only.
    std::unordered_map<CURL*, std::shared_ptr<NetworkTransfer>> active_;
    struct SocketInterest {
        uint32_t wanted = 0;      // epoll events curl asked for last
        uint32_t registered = 0;  // epoll events the registration holds
        bool added = false;       // the socket is in the epoll set
        bool dirty = false;       // listed in dirtySockets_
    };
    std::unordered_map<curl_socket_t, SocketInterest> interest_;
    std::vector<curl_socket_t> dirtySockets_;
    std::vector<curl_socket_t> writeCandidates_;
    std::chrono::steady_clock::time_point lastIdleCheck_{};
    std::chrono::steady_clock::time_point timerDue_ = std::chrono::steady_clock::time_point::max();
    std::thread thread_;
};

}  // namespace awswire
