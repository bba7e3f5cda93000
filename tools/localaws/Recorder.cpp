/*
 * Records each transcription stream and a count per request operation under one mutex, for tests
 * to read and wait on. Stream ids are indices into streams_, and audioBytes_ is kept parallel at
 * the same index. Every mutator notifies changed_ so that waiters re-check their predicate.
 */
#include "localaws/Recorder.h"

#include <chrono>

namespace localaws {

// The new record's id is its index, so ids run 0, 1, 2 in the order streams begin.
int Recorder::beginStream(const std::string& languageCode, int sampleRate, const std::string& mediaEncoding) {
    MutexLock lock(mutex_);
    StreamRecord r;
    r.id = static_cast<int>(streams_.size());
    r.languageCode = languageCode;
    r.sampleRate = sampleRate;
    r.mediaEncoding = mediaEncoding;
    streams_.push_back(std::move(r));
    audioBytes_.push_back(0);
    changed_.notify_all();
    return static_cast<int>(streams_.size()) - 1;
}

void Recorder::setRecognition(int id, const std::map<std::string, std::string>& headers) {
    MutexLock lock(mutex_);
    // Out-of-range ids are ignored here, unlike appendAudio, endFrame and finish, whose at()
    // throws std::out_of_range.
    if (id >= 0 && static_cast<size_t>(id) < streams_.size()) streams_[static_cast<size_t>(id)].recognition = headers;
}

void Recorder::appendAudio(int id, const char* bytes, size_t count) {
    MutexLock lock(mutex_);
    StreamRecord& r = streams_.at(id);
    if (keepAudio_) r.audio.append(bytes, count);
    // An empty append adds no bytes and does not count as an audio event.
    if (count > 0) ++r.audioEvents;
    audioBytes_.at(id) += count;
    changed_.notify_all();
}

void Recorder::endFrame(int id) {
    MutexLock lock(mutex_);
    streams_.at(id).endFrameSeen = true;
    changed_.notify_all();
}

void Recorder::finish(int id, const std::string& failure) {
    MutexLock lock(mutex_);
    StreamRecord& r = streams_.at(id);
    // Only the first finish is kept; a later call cannot replace its failure text.
    if (r.finished) return;
    r.finished = true;
    r.failure = failure;
    changed_.notify_all();
}

void Recorder::countRequest(const std::string& operation) {
    MutexLock lock(mutex_);
    ++requests_[operation];
    changed_.notify_all();
}

std::vector<StreamRecord> Recorder::streams() const {
    MutexLock lock(mutex_);
    return streams_;
}

size_t Recorder::requestCount(const std::string& operation) const {
    MutexLock lock(mutex_);
    auto it = requests_.find(operation);
    return it == requests_.end() ? 0 : it->second;
}

template <typename Pred>
bool Recorder::waitFor(int timeoutMs, Pred pred) const {
    UniqueMutexLock lock(mutex_);
    // wait_for re-checks pred while holding the mutex, which is why the predicates are marked
    // REQUIRES; it returns pred's final value, false on timeout.
    return changed_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs), pred);
}

bool Recorder::waitForStreams(size_t count, int timeoutMs) const {
    return waitFor(timeoutMs, [&]() REQUIRES(mutex_) { return streams_.size() >= count; });
}

bool Recorder::waitForAudioBytes(int id, size_t bytes, int timeoutMs) const {
    return waitFor(timeoutMs, [&]() REQUIRES(mutex_) {
        return id >= 0 && static_cast<size_t>(id) < audioBytes_.size() && audioBytes_[id] >= bytes;
    });
}

bool Recorder::waitForFinished(int id, int timeoutMs) const {
    return waitFor(timeoutMs, [&]() REQUIRES(mutex_) {
        return id >= 0 && static_cast<size_t>(id) < streams_.size() && streams_[id].finished;
    });
}

}  // namespace localaws
