#include "localaws/Probe.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/ThreadSafety.h"

namespace localaws::probe {

namespace {

constexpr size_t kMaxSamples = 50'000'000;  // bounds the memory of a very long run

struct ClientRecord {
    int64_t first = -1;  // first sequence seen
    int64_t last = -1;   // highest sequence seen
    uint64_t received = 0;
    uint64_t gaps = 0;        // frames skipped over
    uint64_t outOfOrder = 0;  // frames at or below the highest sequence seen
    uint64_t results = 0;     // transcripts stamped for this client
};

struct State {
    Mutex mutex;
    std::vector<uint32_t> upNs GUARDED_BY(mutex);  // per audio event, saturated at ~4.29 s
    uint64_t overLimit GUARDED_BY(mutex) = 0;  // audio events that took more than 100 ms
    uint64_t audioEvents GUARDED_BY(mutex) = 0;
    std::unordered_map<int, uint32_t> clientOfStream GUARDED_BY(mutex);
    std::map<uint32_t, ClientRecord> clients GUARDED_BY(mutex);
};

std::atomic<bool> gEnabled{false};

State& state() {
    static State s;
    return s;
}

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t percentile(std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[at];
}

Reply jsonReply(const nlohmann::json& body) {
    Reply r;
    r.response.headers.emplace_back("content-type", "application/json");
    r.response.body = body.dump();
    return r;
}

nlohmann::json report(State& s) {
    std::vector<uint32_t> sorted;
    nlohmann::json clients = nlohmann::json::object();
    nlohmann::json out;
    {
        MutexLock lock(s.mutex);
        sorted = s.upNs;
        uint64_t gaps = 0, outOfOrder = 0, results = 0;
        for (const auto& [id, c] : s.clients) {
            clients[std::to_string(id)] = {c.first, c.last, c.received, c.gaps, c.outOfOrder, c.results};
            gaps += c.gaps;
            outOfOrder += c.outOfOrder;
            results += c.results;
        }
        out = {{"audio_events", s.audioEvents}, {"over_100ms", s.overLimit}, {"gaps", gaps},
               {"out_of_order", outOfOrder},     {"results", results}};
    }
    std::sort(sorted.begin(), sorted.end());
    out["up_samples"] = sorted.size();
    out["up_p50_ns"] = percentile(sorted, 0.50);
    out["up_p99_ns"] = percentile(sorted, 0.99);
    out["up_max_ns"] = sorted.empty() ? 0 : sorted.back();
    // Per client: first, last, received, gaps, out of order, results.
    out["clients"] = std::move(clients);
    return out;
}

}  // namespace

namespace {
uint64_t gArrivalNs = 0;  // the loop thread's only
}  // namespace

void enable() { gEnabled = true; }
void setArrival(uint64_t monotonicNs) { gArrivalNs = monotonicNs; }
bool enabled() { return gEnabled.load(std::memory_order_relaxed); }

void onAudio(int streamId, const std::string& audio) {
    if (!enabled() || audio.size() < kFrameStampSize) return;
    const uint64_t now = gArrivalNs != 0 ? gArrivalNs : monotonicNs();
    FrameStamp stamp;
    std::memcpy(&stamp, audio.data(), sizeof stamp);
    const uint64_t delay = now > stamp.sentNs ? now - stamp.sentNs : 0;
    State& s = state();
    MutexLock lock(s.mutex);
    ++s.audioEvents;
    if (delay > 100'000'000) ++s.overLimit;
    if (s.upNs.size() < kMaxSamples) s.upNs.push_back(static_cast<uint32_t>(std::min<uint64_t>(delay, UINT32_MAX)));
    s.clientOfStream[streamId] = stamp.client;
    ClientRecord& c = s.clients[stamp.client];
    const int64_t sequence = stamp.sequence;
    ++c.received;
    if (c.first < 0) {
        c.first = c.last = sequence;
    } else if (sequence > c.last) {
        c.gaps += static_cast<uint64_t>(sequence - c.last - 1);
        c.last = sequence;
    } else {
        ++c.outOfOrder;
    }
}

std::string resultStamp(int streamId) {
    if (!enabled()) return "";
    char text[40];
    std::snprintf(text, sizeof text, "%s%llx", kResultStampMarker, static_cast<unsigned long long>(monotonicNs()));
    State& s = state();
    MutexLock lock(s.mutex);
    auto it = s.clientOfStream.find(streamId);
    if (it != s.clientOfStream.end()) ++s.clients[it->second].results;
    return text;
}

bool isProbeRequest(const HttpRequest& request) {
    return enabled() && request.path.rfind("/_localaws/probe", 0) == 0;
}

Reply handle(const HttpRequest& request) {
    State& s = state();
    if (request.path == "/_localaws/probe" && request.method == "GET") return jsonReply(report(s));
    if (request.path == "/_localaws/probe/reset" && request.method == "POST") {
        MutexLock lock(s.mutex);
        s.upNs.clear();
        s.overLimit = 0;
        s.audioEvents = 0;
        return jsonReply({{"reset", true}});
    }
    Reply r = jsonReply({{"error", "unknown probe request"}});
    r.response.status = 404;
    return r;
}

}  // namespace localaws::probe
