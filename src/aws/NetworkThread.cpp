#include "aws/NetworkThread.h"

#include "aws/HttpTransport.h"
#include "aws/WireLog.h"

namespace awswire {
namespace {

std::mutex gSharedMutex;                 // guards gShared
std::weak_ptr<NetworkThread> gShared;    // the running thread, if any user holds it

constexpr int kPollTimeoutMs = 1000;

}  // namespace

std::shared_ptr<NetworkThread> NetworkThread::acquire() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    std::shared_ptr<NetworkThread> shared = gShared.lock();
    if (!shared) {
        shared.reset(new NetworkThread());
        gShared = shared;
    }
    return shared;
}

NetworkThread::NetworkThread() {
    ensureCurlGlobalInit();
    multi_ = curl_multi_init();
    // One stream per connection: the service refuses a second stream on a connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    thread_ = std::thread([this] { run(); });
}

NetworkThread::~NetworkThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
}

void NetworkThread::post(std::vector<std::shared_ptr<NetworkTransfer>>& list,
                         std::shared_ptr<NetworkTransfer> transfer) {
    bool wasIdle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasIdle = pendingAdds_.empty() && pendingWakes_.empty() && pendingCancels_.empty();
        list.push_back(std::move(transfer));
    }
    if (wasIdle) curl_multi_wakeup(multi_);
}

void NetworkThread::add(std::shared_ptr<NetworkTransfer> transfer) { post(pendingAdds_, std::move(transfer)); }
void NetworkThread::wake(std::shared_ptr<NetworkTransfer> transfer) { post(pendingWakes_, std::move(transfer)); }
void NetworkThread::cancel(std::shared_ptr<NetworkTransfer> transfer) { post(pendingCancels_, std::move(transfer)); }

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
        std::lock_guard<std::mutex> lock(mutex_);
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

void NetworkThread::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        applyCommands();
        int running = 0;
        curl_multi_perform(multi_, &running);
        collectDone();
        checkIdle();
        curl_multi_poll(multi_, nullptr, 0, kPollTimeoutMs, nullptr);
    }
    // Users cancel their calls before letting go; anything left still gets its end.
    applyCommands();
    while (!active_.empty()) end(active_.begin()->first, CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace awswire
