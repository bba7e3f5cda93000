// What the emulator saw: one record per transcription stream and a request count per
// operation, kept for the tests' inspection. The server thread writes; any thread reads
// and waits. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "localaws/Fixture.h"
#include "shared/ThreadSafety.h"

namespace localaws {

class Recorder {
public:
    explicit Recorder(bool keepAudio) : keepAudio_(keepAudio) {}
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    int beginStream(const std::string& languageCode, int sampleRate, const std::string& mediaEncoding);
    void setRecognition(int id, const std::map<std::string, std::string>& headers);
    void appendAudio(int id, const char* bytes, size_t count);
    void endFrame(int id);
    void finish(int id, const std::string& failure);
    void countRequest(const std::string& operation);

    std::vector<StreamRecord> streams() const;
    size_t requestCount(const std::string& operation) const;
    bool waitForStreams(size_t count, int timeoutMs) const;
    bool waitForAudioBytes(int id, size_t bytes, int timeoutMs) const;
    bool waitForFinished(int id, int timeoutMs) const;

private:
    template <typename Pred>
    bool waitFor(int timeoutMs, Pred pred) const;

    const bool keepAudio_;
    mutable Mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<StreamRecord> streams_ GUARDED_BY(mutex_);
    std::vector<size_t> audioBytes_ GUARDED_BY(mutex_);  // counted even when audio is not kept
    std::map<std::string, size_t> requests_ GUARDED_BY(mutex_);
};

}  // namespace localaws
