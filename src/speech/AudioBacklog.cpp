/*
 * AudioBacklog keeps chunks_ and arrivals_ as parallel deques, one arrival time per chunk, with
 * bytes_ as their total. Every method that adds or removes a chunk changes all three together.
 * AudioPacer is a token bucket that each allows call refills from the elapsed time and consume
 * drains.
 */
#include "speech/AudioBacklog.h"

#include <algorithm>

#include "shared/Metrics.h"

namespace AwsServices {

size_t AudioBacklog::push(const uint8_t* bytes, size_t count) {
    size_t dropped = 0;
    if (count > maxBytes_) {
        // Only the newest part of an oversized push can be kept; whole samples.
        const size_t skip = (count - maxBytes_ + 1) & ~size_t{1};
        dropped += skip;
        bytes += skip;
        count -= skip;
    }
    dropped += dropOldest(count);
    append(bytes, count);
    return dropped;
}

void AudioBacklog::append(const uint8_t* bytes, size_t count) {
    if (count == 0) {
        return;
    }
    chunks_.emplace_back(bytes, bytes + count);
    arrivals_.push_back(metrics::monotonicNanoseconds());
    bytes_ += count;
}

void AudioBacklog::pushFront(std::vector<uint8_t> chunk) {
    if (chunk.empty()) {
        return;
    }
    bytes_ += chunk.size();
    chunks_.push_front(std::move(chunk));
    // This relies on takenArrivalNs_ still holding the time of the chunk just taken, so it must
    // follow the takeFront it undoes.
    arrivals_.push_front(takenArrivalNs_);
}

size_t AudioBacklog::prepend(AudioBacklog& earlier) {
    // Taking chunks from earlier's back and putting each at this front keeps earlier's order ahead
    // of this backlog's own chunks.
    while (!earlier.chunks_.empty()) {
        bytes_ += earlier.chunks_.back().size();
        chunks_.push_front(std::move(earlier.chunks_.back()));
        earlier.chunks_.pop_back();
        arrivals_.push_front(earlier.arrivals_.back());
        earlier.arrivals_.pop_back();
    }
    earlier.bytes_ = 0;
    return dropOldest(0);
}

size_t AudioBacklog::dropOldest(size_t incoming) {
    size_t dropped = 0;
    while (bytes_ + incoming > maxBytes_ && !chunks_.empty()) {
        std::vector<uint8_t>& oldest = chunks_.front();
        // With a bound of 10, 8 bytes held and 5 incoming, the excess of 3 becomes 4. That much is
        // cut from the oldest chunk if it holds it; otherwise the whole chunk goes and the loop
        // moves to the next.
        const size_t cut = std::min(oldest.size(), (bytes_ + incoming - maxBytes_ + 1) & ~size_t{1});
        oldest.erase(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(cut));
        bytes_ -= cut;
        dropped += cut;
        if (oldest.empty()) {
            chunks_.pop_front();
            arrivals_.pop_front();
        }
    }
    return dropped;
}

void AudioBacklog::clear() {
    chunks_.clear();
    arrivals_.clear();
    bytes_ = 0;
}

size_t AudioBacklog::frontSize(size_t maxChunk) const {
    return chunks_.empty() ? 0 : std::min(chunks_.front().size(), maxChunk);
}

std::vector<uint8_t> AudioBacklog::takeFront(size_t maxChunk) {
    if (chunks_.empty()) {
        return {};
    }
    std::vector<uint8_t>& oldest = chunks_.front();
    // This is recorded even for a partial take; the rest stays in front with the same time.
    takenArrivalNs_ = arrivals_.front();
    if (oldest.size() <= maxChunk) {
        std::vector<uint8_t> chunk = std::move(oldest);
        chunks_.pop_front();
        arrivals_.pop_front();
        bytes_ -= chunk.size();
        return chunk;
    }
    std::vector<uint8_t> chunk(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(maxChunk));
    oldest.erase(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(maxChunk));
    bytes_ -= chunk.size();
    return chunk;
}

void AudioPacer::reset(Clock::time_point now) {
    tokens_ = static_cast<double>(burst_);
    last_ = now;
}

void AudioPacer::refill(Clock::time_point now) {
    if (now > last_) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        // At 32000 bytes per second, 0.05 s adds 1600 tokens, capped at burst_. A now at or before
        // last_ adds nothing.
        tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * rate_);
        last_ = now;
    }
}

bool AudioPacer::allows(size_t count, Clock::time_point now, Clock::time_point* when) {
    refill(now);
    // A chunk larger than the whole bucket goes once the bucket is full.
    const double need = std::min(static_cast<double>(count), static_cast<double>(burst_));
    // consume can leave tokens_ negative, so the next wait is longer by that debt.
    if (tokens_ >= need) {
        return true;
    }
    if (when != nullptr) {
        const double seconds = (need - tokens_) / rate_;
        *when = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
                std::chrono::microseconds(1);
    }
    return false;
}

}  // namespace AwsServices
