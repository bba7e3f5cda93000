// One connection's output: framed messages kept as one byte stream in pooled blocks, with a
// bound on the bytes waiting, sent as the socket drains. Whole messages are appended (all of
// a message or none of it) and sent by the event loop that owns the connection, and by no
// other thread: it has no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "proxy/MessageFraming.h"
#include "shared/ThreadSafety.h"

struct iovec;

class OutputQueue {
public:
    using Part = std::pair<const unsigned char*, size_t>;
    enum class Append { Queued, Full, Closed };
    enum class Send { Empty, Pending, Failed };

    explicit OutputQueue(size_t limitBytes) : limit_(limitBytes) {}
    ~OutputQueue();  // blocks back to the pool; on the loop, or once it has stopped
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Appends the parts as one message. Full when it would take the waiting bytes beyond the
    // bound (nothing is appended); Closed after close(). Throws std::bad_alloc, with nothing
    // appended, when no block can be had. nowMs starts the progress clock of an empty queue.
    Append append(const std::vector<Part>& parts, int64_t nowMs) ON_LOOP;
    // Sends what the socket takes without blocking, at most maxBytes in this call.
    // Empty: nothing waits any more; Pending: bytes still wait; Failed: the socket failed.
    Send sendTo(int socket, int64_t nowMs, size_t maxBytes) ON_LOOP;
    // The same through write, which is offered the waiting bytes in order (count pieces,
    // count >= 1) and returns how many it took (> 0), or -1 with errno EAGAIN when it takes
    // none now and any other errno when the connection failed. A TLS session writes here.
    using Writer = std::function<ssize_t(const iovec* pieces, int count)>;
    Send sendWith(const Writer& write, int64_t nowMs, size_t maxBytes) ON_LOOP;
    // True when bytes wait and none has been taken for more than limitMs.
    bool stalled(int64_t nowMs, int64_t limitMs) ON_LOOP;
    // Drops what waits and refuses later appends.
    void close() ON_LOOP;
    size_t queuedBytes() ON_LOOP;

private:
    const size_t limit_;
    std::deque<MessageBuffer*> blocks_ LOOP_ONLY;  // each holds length bytes
    size_t frontOffset_ LOOP_ONLY = 0;  // bytes of the front block already sent
    size_t queued_ LOOP_ONLY = 0;
    int64_t progressMs_ LOOP_ONLY = 0;  // last time a byte was taken (or queued into an empty queue)
    bool closed_ LOOP_ONLY = false;
};
