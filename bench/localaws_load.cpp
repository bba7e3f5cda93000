// Load tool for the emulator: starts `localaws` pinned to one CPU, opens N HTTP/2
// transcription streams from threads pinned to the other CPUs, sends each 50 signed
// audio events of 320 bytes per second, and reports the server's CPU use and how long
// each transcript took from the audio event that completed it.
// Usage: localaws_load --server PATH [--cpu 0] [--streams 1000] [--seconds 20] [--threads 4]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aws/EventSigner.h"
#include "aws/EventStream.h"
#include "aws/SigV4.h"

namespace {

// Used both as each stream's send interval (20000 us after scaling) and as the window across which
// the streams' first sends are staggered.
constexpr int kEventMs = 20;           // 50 events per second
constexpr size_t kEventBytes = 320;    // 10 ms of 16 kHz or 20 ms of 8 kHz audio
// Every tenth event pushes a send time onto wordSentUs, so each stream expects one transcript per
// 200 ms of sending.
constexpr int kEventsPerWord = 10;     // the default script: a word every 3200 bytes

// Wall-clock milliseconds serve only as signing timestamps; scheduling and latency use monoUs,
// which follows the steady clock and cannot jump.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
int64_t monoUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Options {
    std::string server;
    int cpu = 0;
    int streams = 1000;
    int seconds = 20;
    int threads = 4;
};

// One TCP connection carrying one HTTP/2 request. Workers own it through unique_ptr so its address
// stays fixed, because nghttp2's data source, the stream user data and the epoll entry all hold
// &s. nva points into the strings in headers, so headers must not change once nva is built.
struct Stream {
    int fd = -1;
    nghttp2_session* session = nullptr;
    int32_t id = -1;
    std::unique_ptr<awswire::EventSigner> signer;
    std::string sendBuffer;
    // Set when readBody returned NGHTTP2_ERR_DEFERRED; nghttp2 will not call readBody again until
    // nghttp2_session_resume_data is called.
    bool deferred = false;
    awswire::EventStreamDecoder decoder;
    std::deque<int64_t> wordSentUs;  // send times of the events that complete a word
    // Steady-clock due time of the next event; it advances by a fixed 20000 us, so a late loop
    // sends one event per pass until it catches up.
    int64_t nextSendUs = 0;
    int sent = 0;
    // Stays 0 until a :status header arrives, so a stream with no response is counted as non-200.
    int status = 0;
    bool failed = false;
    std::vector<nghttp2_nv> nva;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Totals {
    std::mutex mutex;
    std::vector<int64_t> latenciesUs;  // guarded by mutex
    long events = 0, transcripts = 0, failedStreams = 0, non200 = 0;
};

// nghttp2 read callback for the request body: it hands over up to length bytes of queued signed
// frames and erases them. An empty queue defers instead of setting an end-of-data flag, so the
// body stays open for the whole run.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (s->sendBuffer.empty()) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, s->sendBuffer.size());
    std::memcpy(buf, s->sendBuffer.data(), n);
    s->sendBuffer.erase(0, n);
    return static_cast<ssize_t>(n);
}

// Per-thread state; latencies and counts are written only by this worker's own callbacks, so they
// need no lock until they are merged into Totals.
struct Worker {
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<int64_t> latencies;
    long events = 0, transcripts = 0;
};

// Connects with a blocking socket, signs the request headers, and uses the resulting signature to
// seed the EventSigner chain that signs each audio event. The request is only queued here; pump
// sends it.
void connectStream(Stream& s, uint16_t port, nghttp2_session_callbacks* cb, Worker* w) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        s.failed = true;
        return;
    }
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    awswire::SigningRequest req;
    req.method = "POST";
    req.path = "/stream-transcription";
    req.payloadHash = "STREAMING-AWS4-HMAC-SHA256-EVENTS";
    req.headers = {{"content-type", "application/vnd.amazon.eventstream"},
                   {"host", authority},
                   {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-EVENTS"},
                   {"x-amzn-transcribe-language-code", "en-US"},
                   {"x-amzn-transcribe-media-encoding", "pcm"},
                   {"x-amzn-transcribe-sample-rate", "16000"}};
    // The empty field is the session token; the last is the signing time in wall-clock
    // milliseconds.
    awswire::SigningParams params{"AKIDLOCALAWS", "localaws-secret-key", "", "us-east-1", "transcribe", wallMs()};
    const auto signature = awswire::signRequest(req, params);
    s.signer = std::make_unique<awswire::EventSigner>("localaws-secret-key", "us-east-1", "transcribe", signature.signature);
    // HTTP/2 needs pseudo-headers first; the signed headers follow in lower case, and host is
    // dropped because :authority carries it.
    s.headers = {{":method", "POST"}, {":scheme", "http"}, {":path", "/stream-transcription"}, {":authority", authority}};
    for (auto& [k, v] : req.headers) {
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "host") s.headers.emplace_back(lower, v);
    }
    // Built only after headers is complete, since these entries point into those strings.
    for (auto& [k, v] : s.headers)
        s.nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(), 0});
    // The Worker becomes the session user data, which lets the data-chunk callback reach its
    // latency list.
    nghttp2_session_client_new(&s.session, cb, w);
    nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = readBody;
    // &s is also the stream user data that every callback looks up by stream id.
    s.id = nghttp2_submit_request(s.session, nullptr, s.nva.data(), s.nva.size(), &provider, &s);
}

// Drains everything nghttp2 has queued. A short or failed blocking send marks the stream failed
// instead of retrying; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void pump(Stream& s) {
    for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(s.session, &data);
        if (n <= 0) return;
        if (::send(s.fd, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            s.failed = true;
            return;
        }
    }
}

void runWorker(Worker& w, uint16_t port, int firstCpu, int cpus, int64_t endUs, Totals& totals) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cpus; ++c) CPU_SET(firstCpu + c, &set);
    sched_setaffinity(0, sizeof set, &set);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, [](nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                                                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) -> int {
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        // Only :status is kept, parsed as a decimal code.
        if (s && namelen == 7 && std::memcmp(name, ":status", 7) == 0) s->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
        return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, [](nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                                                                     size_t len, void* user) -> int {
        auto* w = static_cast<Worker*>(user);
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
        // Returning 0 on a decode error keeps the session alive; the chunk's messages are simply
        // not counted.
        if (!s || s->decoder.feed(data, len) != awswire::EventStreamDecoder::Status::Ok) return 0;
        while (s->decoder.hasMessage()) {
            const auto m = s->decoder.popMessage();
            // Transcripts are matched FIFO to the oldest outstanding word send time; a transcript
            // with none outstanding is ignored.
            if (m.headerString(":event-type") != "TranscriptEvent" || s->wordSentUs.empty()) continue;
            w->latencies.push_back(monoUs() - s->wordSentUs.front());
            s->wordSentUs.pop_front();
            ++w->transcripts;
        }
        return 0;
    });
    // Any close marks the stream failed, including an orderly end from the server before the run
    // finishes.
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session* session, int32_t id, uint32_t, void*) -> int {
        if (auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id))) s->failed = true;
        return 0;
    });
    const int ep = epoll_create1(0);
    const int64_t startUs = monoUs();
    for (size_t i = 0; i < w.streams.size(); ++i) {
        Stream& s = *w.streams[i];
        connectStream(s, port, cb, &w);
        // Stream i of N first sends at start + i*20000/N us. With 250 streams, stream 1 sends at
        // +80 us and stream 249 at +19920 us, which spreads the sends over each 20 ms period. max
        // avoids dividing by zero.
        s.nextSendUs = startUs + static_cast<int64_t>(i) * kEventMs * 1000 / std::max<size_t>(w.streams.size(), 1);
        // Level-triggered, so data left after a single recv is reported again on the next wait.
        epoll_event ev{EPOLLIN, {.ptr = &s}};
        if (!s.failed) epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
        pump(s);
    }
    const std::string audio(kEventBytes, '\x11');
    std::vector<epoll_event> events(512);
    while (monoUs() < endUs) {
        // The 1 ms timeout lets the send schedule below run even when no input arrives.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1);
        for (int i = 0; i < n; ++i) {
            Stream& s = *static_cast<Stream*>(events[i].data.ptr);
            uint8_t buffer[16384];
            const ssize_t got = ::recv(s.fd, buffer, sizeof buffer, 0);
            // got == 0 means the server closed the connection.
            if (got <= 0 || nghttp2_session_mem_recv(s.session, buffer, static_cast<size_t>(got)) < 0) {
                s.failed = true;
                epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
            }
            if (!s.failed) pump(s);
        }
        const int64_t now = monoUs();
        for (auto& sp : w.streams) {
            Stream& s = *sp;
            // At most one event per stream is sent per pass of the outer loop.
            if (s.failed || now < s.nextSendUs) continue;
            std::string inner;
            awswire::encodeAudioEvent(reinterpret_cast<const uint8_t*>(audio.data()), audio.size(), inner);
            s.signer->signEvent(inner, wallMs(), s.sendBuffer);
            // Records the loop's time for the pass, not the exact send moment; it marks every
            // tenth event.
            if (++s.sent % kEventsPerWord == 0) s.wordSentUs.push_back(now);
            ++w.events;
            s.nextSendUs += kEventMs * 1000;
            // Data was deferred on an empty buffer, so it must be resumed before pump can emit the
            // newly queued frames.
            if (s.deferred) {
                s.deferred = false;
                nghttp2_session_resume_data(s.session, s.id);
            }
            pump(s);
        }
    }
    // Merging happens once, after endUs; the sessions are deleted without a graceful shutdown.
    std::lock_guard<std::mutex> lock(totals.mutex);
    totals.latenciesUs.insert(totals.latenciesUs.end(), w.latencies.begin(), w.latencies.end());
    totals.events += w.events;
    totals.transcripts += w.transcripts;
    for (auto& s : w.streams) {
        totals.failedStreams += s->failed;
        totals.non200 += s->status != 200;
        if (s->session) nghttp2_session_del(s->session);
        if (s->fd >= 0) ::close(s->fd);
    }
    nghttp2_session_callbacks_del(cb);
    ::close(ep);
}

// Splits /proc/PID/stat after the last ')', since the command name may hold spaces. Index 0 is the
// state field, so indices 11 and 12 are utime and stime in clock ticks. Fewer fields give 0.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < text.size()) {
        const size_t end = text.find(' ', pos);
        fields.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;  // utime + stime
}

pid_t startServer(const Options& o, uint16_t& port) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(o.cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(o.server.c_str(), o.server.c_str(), "--port", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char line[128] = {};
    FILE* in = fdopen(out[0], "r");
    if (!fgets(line, sizeof line, in)) return -1;
    const std::string text = line;
    port = static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are read in pairs; unknown flags and a trailing lone argument are ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--server") o.server = v;
        else if (a == "--cpu") o.cpu = std::stoi(v);
        else if (a == "--streams") o.streams = std::stoi(v);
        else if (a == "--seconds") o.seconds = std::stoi(v);
        else if (a == "--threads") o.threads = std::stoi(v);
    }
    if (o.server.empty()) {
        std::fprintf(stderr, "usage: localaws_load --server PATH [--cpu 0] [--streams N] [--seconds S] [--threads T]\n");
        return 2;
    }
    // A closed peer should surface as a send error, not end the process.
    signal(SIGPIPE, SIG_IGN);
    uint16_t port = 0;
    const pid_t server = startServer(o, port);
    if (server < 0) return 1;
    // Workers share every CPU above the server's. With 8 CPUs and --cpu 0, they run on CPUs 1 to
    // 7; max keeps at least one CPU in the set.
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<Worker> workers(o.threads);
    // Round-robin assignment: 1000 streams on 4 threads gives 250 each.
    for (int i = 0; i < o.streams; ++i) workers[i % o.threads].streams.push_back(std::make_unique<Stream>());
    Totals totals;
    const int64_t warmupUs = 3'000'000;
    // Workers run for warm-up plus --seconds, while server CPU is measured only after the warm-up.
    const int64_t endUs = monoUs() + warmupUs + o.seconds * 1'000'000LL;
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&, wp = &w] { runWorker(*wp, port, o.cpu + 1, std::max(1, cpus - o.cpu - 1), endUs, totals); });
    std::this_thread::sleep_for(std::chrono::microseconds(warmupUs));  // connections open, streams settle
    const long ticks0 = cpuTicks(server);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Ticks divided by ticks per second give CPU seconds, and dividing by wall seconds gives the
    // share of one core. For example, 1000 ticks at 100 per second over 20 s is 0.5, printed as
    // 50%.
    const double cpu = (cpuTicks(server) - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    auto& l = totals.latenciesUs;
    std::sort(l.begin(), l.end());
    // Takes index floor(p*size), clamped to the last element; with 1000 samples, p99 reads index
    // 990.
    auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<size_t>(p * l.size()))] / 1000.0; };
    // Events are counted from the start of the run, so the rate divides by elapsed time plus
    // warm-up.
    std::printf("streams %d, events sent %ld (%.0f/s incl. warm-up), transcripts %ld, failed streams %ld, non-200 %ld\n",
                o.streams, totals.events, totals.events / (elapsed + warmupUs / 1e6), totals.transcripts,
                totals.failedStreams, totals.non200);
    std::printf("server CPU %.0f%% of one core; transcript latency ms p50 %.2f p99 %.2f max %.2f\n", cpu * 100, pct(0.5),
                pct(0.99), l.empty() ? 0.0 : l.back() / 1000.0);
    // Exits 1 when any stream failed, which includes any stream the server closed.
    return totals.failedStreams ? 1 : 0;
}
