#include "aws/NetworkThread.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "aws/HttpTransport.h"
#include "aws/WireLog.h"
#include "shared/ThreadSafety.h"
#include "shared/Utilities.h"

namespace awswire {
namespace {

// A few network threads share the streams, so one core's worth of sends, epoll changes and
// curl bookkeeping is not the ceiling of the whole daemon; each stream stays on the thread it
// was given, so its frames keep their order.
constexpr size_t kMaxNetworkThreads = 4;

Mutex gSharedMutex;
// Running threads, while users hold them.
std::weak_ptr<NetworkThread> gShared[kMaxNetworkThreads] GUARDED_BY(gSharedMutex);

constexpr int kPollTimeoutMs = 1000;  // the idle check needs a turn about once a second
constexpr int kMaxEvents = 256;
constexpr uint64_t kWakeTag = ~uint64_t{0};

}  // namespace

// The cores this process may run on (a daemon pinned to two cores gets two threads), not the
// cores of the machine.
size_t NetworkThread::poolSize() {
    static const size_t count = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        long usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                                    : static_cast<long>(std::thread::hardware_concurrency());
        return std::clamp<size_t>(static_cast<size_t>(std::max(usable, 1L)), 1, kMaxNetworkThreads);
    }();
    return count;
}

std::shared_ptr<NetworkThread> NetworkThread::acquire() {
    MutexLock lock(gSharedMutex);
    // The thread with the fewest users (each client holds one reference); an empty slot
    // starts a new thread.
    size_t best = 0;
    long bestUsers = -1;
    for (size_t slot = 0; slot < poolSize(); ++slot) {
        long users = gShared[slot].use_count();
        if (bestUsers < 0 || users < bestUsers) {
            best = slot;
            bestUsers = users;
        }
    }
    std::shared_ptr<NetworkThread> shared = gShared[best].lock();
    if (!shared) {
        shared.reset(new NetworkThread());
        gShared[best] = shared;
    }
    return shared;
}

NetworkThread::NetworkThread() {
    ensureCurlGlobalInit();
    multi_ = curl_multi_init();
    // One stream per connection: the service refuses a second stream on a connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &NetworkThread::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &NetworkThread::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeTag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake);
    thread_ = std::thread([this] { run(); });
}

NetworkThread::~NetworkThread() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
    close(wakeFd_);
    close(epoll_);
}

void NetworkThread::post(Command command, std::shared_ptr<NetworkTransfer> transfer) {
    bool wasIdle;
    {
        MutexLock lock(mutex_);
        wasIdle = pendingAdds_.empty() && pendingWakes_.empty() && pendingCancels_.empty();
        auto& list = command == Command::kAdd    ? pendingAdds_
                     : command == Command::kWake ? pendingWakes_
                                                 : pendingCancels_;
        list.push_back(std::move(transfer));
    }
    if (wasIdle) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
    }
}

void NetworkThread::add(std::shared_ptr<NetworkTransfer> transfer) { post(Command::kAdd, std::move(transfer)); }
void NetworkThread::wake(std::shared_ptr<NetworkTransfer> transfer) { post(Command::kWake, std::move(transfer)); }
void NetworkThread::cancel(std::shared_ptr<NetworkTransfer> transfer) { post(Command::kCancel, std::move(transfer)); }

void NetworkThread::end(CURL* easy, CURLcode result) {
    auto found = active_.find(easy);
    if (found == active_.end()) return;
    std::shared_ptr<NetworkTransfer> transfer = std::move(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    transfer->finished(result);
}

void NetworkThread::applyCommands() {
    std::vector<std::shared_ptr<NetworkTransfer>> adds, wakes, cancels;
    {
        MutexLock lock(mutex_);
        adds.swap(pendingAdds_);
        wakes.swap(pendingWakes_);
        cancels.swap(pendingCancels_);
    }
    for (auto& transfer : adds) {
        CURL* easy = transfer->handle();
        if (transfer->cancelRequested()) {
            transfer->finished(CURLE_ABORTED_BY_CALLBACK);
            continue;
        }
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            transfer->finished(CURLE_FAILED_INIT);
            continue;
        }
        active_.emplace(easy, transfer);
    }
    for (auto& transfer : cancels) end(transfer->handle(), CURLE_ABORTED_BY_CALLBACK);
    for (auto& transfer : wakes)
        if (active_.count(transfer->handle()) != 0 && transfer->resume()) end(transfer->handle(), CURLE_OK);
}

void NetworkThread::collectDone() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) end(message->easy_handle, message->data.result);
    }
}

void NetworkThread::checkIdle() {
    auto now = std::chrono::steady_clock::now();
    if (now - lastIdleCheck_ < std::chrono::seconds(1)) return;
    lastIdleCheck_ = now;
    std::vector<CURL*> expired;
    for (auto& [easy, transfer] : active_)
        if (transfer->idleExpired(now)) expired.push_back(easy);
    for (CURL* easy : expired) end(easy, CURLE_OPERATION_TIMEDOUT);
}

// curl tells which sockets to watch for what. A streaming upload asks for "writable" when it
// is resumed and drops it again when it pauses, usually within the same turn, so the wish is
// only noted here and the epoll registration is brought up to date once per turn, before the
// wait (applyInterest): a frame then costs no epoll changes at all. A removal goes to epoll at
// once, since curl may close the socket and a new one may reuse its number in the same turn.
int NetworkThread::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto* thread = static_cast<NetworkThread*>(self);
    if (what == CURL_POLL_REMOVE) {
        auto found = thread->interest_.find(socket);
        if (found != thread->interest_.end()) {
            if (found->second.added)
                epoll_ctl(thread->epoll_, EPOLL_CTL_DEL, socket, nullptr);  // may be closed already
            thread->interest_.erase(found);
        }
        return 0;
    }
    uint32_t wanted = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    SocketInterest& interest = thread->interest_[socket];
    interest.wanted = wanted;
    if (interest.wanted != interest.registered && !interest.dirty) {
        interest.dirty = true;
        thread->dirtySockets_.push_back(socket);
    }
    return 0;
}

// A resumed upload makes curl ask to be told when its socket is writable, and only then does
// it take the next frame or pause again. The send buffer nearly always has room, so curl is
// told at once instead of after a wait that would return straight away: the frame then
// costs one turn and no epoll change. A full buffer is met by curl as EAGAIN, and it keeps
// asking.
void NetworkThread::tryWrites() {
    writeCandidates_.clear();
    for (curl_socket_t socket : dirtySockets_) {
        auto found = interest_.find(socket);
        if (found == interest_.end() || !found->second.dirty) continue;
        const SocketInterest& interest = found->second;
        if ((interest.wanted & EPOLLOUT) && !(interest.registered & EPOLLOUT)) writeCandidates_.push_back(socket);
    }
    if (writeCandidates_.empty()) return;
    for (curl_socket_t socket : writeCandidates_) act(socket, CURL_CSELECT_OUT);
    collectDone();
}

void NetworkThread::applyInterest() {
    for (curl_socket_t socket : dirtySockets_) {
        auto found = interest_.find(socket);
        if (found == interest_.end() || !found->second.dirty) continue;  // removed meanwhile
        SocketInterest& interest = found->second;
        interest.dirty = false;
        if (interest.wanted == interest.registered) continue;
        epoll_event event{};
        event.data.u64 = static_cast<uint64_t>(socket);
        // A socket curl watches for nothing (CURL_POLL_NONE) stays registered with no events,
        // so errors and hang-ups are still reported.
        event.events = interest.wanted;
        int op = interest.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (epoll_ctl(epoll_, op, socket, &event) != 0 && errno == (op == EPOLL_CTL_ADD ? EEXIST : ENOENT))
            epoll_ctl(epoll_, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
        interest.added = true;
        interest.registered = interest.wanted;
    }
    dirtySockets_.clear();
}

int NetworkThread::onTimer(CURLM*, long timeoutMs, void* self) {
    auto* thread = static_cast<NetworkThread*>(self);
    thread->timerDue_ = timeoutMs < 0 ? std::chrono::steady_clock::time_point::max()
                                      : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
}

void NetworkThread::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
}

void NetworkThread::waitAndAct() {
    auto now = std::chrono::steady_clock::now();
    int waitMs = kPollTimeoutMs;
    if (timerDue_ != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(timerDue_ - now).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, kPollTimeoutMs));
    }
    epoll_event events[kMaxEvents];
    const int count = epoll_wait(epoll_, events, kMaxEvents, waitMs);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            uint64_t value;
            [[maybe_unused]] ssize_t got = read(wakeFd_, &value, sizeof value);
            continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        act(static_cast<curl_socket_t>(events[i].data.u64), flags);
    }
    if (std::chrono::steady_clock::now() >= timerDue_) {
        timerDue_ = std::chrono::steady_clock::time_point::max();
        act(CURL_SOCKET_TIMEOUT, 0);
    }
}

void NetworkThread::run() {
    setThreadName("awsNetwork");
    for (;;) {
        {
            MutexLock lock(mutex_);
            if (stopping_) break;
        }
        applyCommands();
        // A resumed upload or a new transfer is due now; curl's timer says so and this
        // turn runs only the transfers that are due.
        act(CURL_SOCKET_TIMEOUT, 0);
        collectDone();
        checkIdle();
        tryWrites();
        applyInterest();
        waitAndAct();
        collectDone();
    }
    // Users cancel their calls before letting go; anything left still gets its end.
    applyCommands();
    while (!active_.empty()) end(active_.begin()->first, CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace awswire
