/*
 * Turns the process-wide registry into Prometheus text and holds the update paths that need more
 * than one atomic operation. Small helpers append a HELP/TYPE header and then one sample line, and
 * render() calls them field by field in a fixed order. The histogram and the per-call table each
 * write their own labelled lines. The CallCounters table is searched without a lock and filled
 * under one; the acquire/release pair on used_ keeps a half-filled slot out of sight. Process CPU,
 * memory, threads, start time and descriptors are read fresh from /proc on every render.
 */
#include "shared/Metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace metrics {
namespace {

// Indexed by a CallOutcome's integer value, so this order has to match the enum's order of
// Success, RetryableError, Error, Cancelled.
const char* const kOutcomeNames[] = {"success", "retryable_error", "error", "cancelled"};

// Emits two lines; for name x, type counter and help H it writes "# HELP x H" and then "# TYPE x
// counter". Help text is written unescaped.
void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, const char* name, const char* value) {
    out += name;
    out += ' ';
    out += value;
    out += '\n';
}

void counter(std::string& out, const char* name, const char* help, uint64_t value) {
    header(out, name, "counter", help);
    sample(out, name, std::to_string(value).c_str());
}

void gauge(std::string& out, const char* name, const char* help, int64_t value) {
    header(out, name, "gauge", help);
    sample(out, name, std::to_string(value).c_str());
}

// Up to ten significant digits without trailing zeros, so bound 0.00025 prints as "0.00025" and
// 10.0 as "10".
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string labelValue(const char* value) {
    std::string escaped;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '"') {
            escaped += '\\';
            escaped += *c;
        } else if (*c == '\n') {
            escaped += "\\n";
        } else {
            escaped += *c;
        }
    }
    return escaped;
}

// When read is false the other fields are not valid, and render() leaves out the whole process
// block.
struct ProcessFigures {
    bool read = false;
    double cpuSeconds = 0;
    int64_t threads = 0;
    int64_t residentBytes = 0;
    double startTime = 0;
};

ProcessFigures readProcessFigures() {
    ProcessFigures figures;
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold blanks and parentheses; the fields after it
    // start behind its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return figures;
    // The remaining fields begin two characters after the last ')', past it and the blank that
    // follows, so field 3 (state) becomes field[0].
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field;
    std::string value;
    while (fields >> value) field.push_back(value);
    // field[0] is field 3 of the file (state): utime 14, stime 15, threads 20, starttime 22, rss 24.
    if (field.size() < 22) return figures;
    // utime, stime and starttime are counted in clock ticks; dividing by this rate turns them into
    // seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Example: utime 250 and stime 150 at 100 ticks per second give 4.0 CPU seconds.
    figures.cpuSeconds = (std::stod(field[11]) + std::stod(field[12])) / ticks;
    figures.threads = std::stoll(field[17]);
    const double startTicks = std::stod(field[19]);
    // rss is counted in pages, so 1000 pages of 4096 bytes give 4096000 bytes.
    figures.residentBytes = static_cast<int64_t>(std::stod(field[21]) * page);
    std::ifstream systemStat("/proc/stat");
    std::string line;
    double bootTime = 0;
    while (std::getline(systemStat, line)) {
        // rfind at position 0 acts as a prefix test. btime is the boot time in epoch seconds. If
        // no such line is found, bootTime stays 0 and the start time is then counted from boot,
        // not from the epoch.
        if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
    }
    figures.startTime = bootTime + startTicks / ticks;
    figures.read = true;
    return figures;
}

// The soft limit on descriptors (-1 when unknown).
int64_t maxDescriptors() {
    rlimit limit{};
    // An unlimited soft limit is reported as unknown, which leaves process_max_fds out.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<int64_t>(limit.rlim_cur);
}

int64_t openDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int64_t count = 0;
    while (const dirent* entry = readdir(folder)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    // Example: with five numbered entries listed, four descriptors belong to the process.
    return count - 1;  // the folder's own descriptor
}

}  // namespace

void LatencyHistogram::observeNanoseconds(int64_t nanoseconds) {
    // A negative duration is clamped to zero and lands in the first bucket.
    if (nanoseconds < 0) nanoseconds = 0;
    const double seconds = static_cast<double>(nanoseconds) / 1e9;
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(static_cast<uint64_t>(nanoseconds), std::memory_order_relaxed);
}

uint64_t LatencyHistogram::cumulative(size_t i) const {
    uint64_t total = 0;
    // Each bucket is loaded on its own, so a concurrent observation may show up in later calls but
    // not earlier ones. An i past the end is clamped to all buckets.
    for (size_t b = 0; b <= i && b < buckets_.size(); ++b) total += buckets_[b].load(std::memory_order_relaxed);
    return total;
}

void CallCounters::count(const char* service, const char* operation, CallOutcome outcome) {
    // The acquire load pairs with the release store at the end, so every slot below used already
    // has its names visible to this lock-free scan.
    const size_t used = used_.load(std::memory_order_acquire);
    for (size_t i = 0; i < used; ++i) {
        Slot& slot = slots_[i];
        // Names are compared by text, not by pointer, so equal literals at different addresses
        // share a slot.
        if (std::strcmp(slot.service, service) == 0 && std::strcmp(slot.operation, operation) == 0) {
            slot.outcomes[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    MutexLock lock(adding_);
    // Another thread may have added the pair meanwhile.
    const size_t now = used_.load(std::memory_order_relaxed);
    // Under the lock, only the slots added after the unlocked snapshot need a second look.
    for (size_t i = used; i < now; ++i) {
        Slot& slot = slots_[i];
        if (std::strcmp(slot.service, service) == 0 && std::strcmp(slot.operation, operation) == 0) {
            slot.outcomes[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (now == kSlots) return;  // more pairs than the daemon has: not counted
    Slot& slot = slots_[now];
    slot.service = service;
    slot.operation = operation;
    slot.outcomes[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    // Published only after the slot is filled, so neither render nor the lock-free path reads a
    // half-written slot.
    used_.store(now + 1, std::memory_order_release);
}

void CallCounters::render(std::string& out, const char* name) const {
    const size_t used = used_.load(std::memory_order_acquire);
    for (size_t i = 0; i < used; ++i) {
        const Slot& slot = slots_[i];
        for (size_t o = 0; o < slot.outcomes.size(); ++o) {
            const uint64_t value = slot.outcomes[o].load(std::memory_order_relaxed);
            // Outcomes with a zero count produce no line, so a series appears only once it has
            // been counted.
            if (value == 0) continue;
            out += name;
            out += "{service=\"" + labelValue(slot.service) + "\",operation=\"" + labelValue(slot.operation) +
                   "\",outcome=\"" + kOutcomeNames[o] + "\"} " + std::to_string(value) + "\n";
        }
    }
}

std::string Registry::render() const {
    std::string out;
    // Reserves space up front so that appending the usual output does not keep reallocating.
    out.reserve(8192);
    gauge(out, "vqxgated_connections_open", "Client connections open now.", connectionsOpen.value());
    counter(out, "vqxgated_connections_accepted_total", "Client connections taken over since start.",
            connectionsAccepted.value());
    counter(out, "vqxgated_connections_refused_total",
            "Client connections closed at once (connection limit reached, no memory or event thread).",
            connectionsRefused.value());
    gauge(out, "vqxgated_pipelines_open", "Pipelines created and not yet destroyed.", pipelinesOpen.value());
    gauge(out, "vqxgated_streams_open", "Transcription streams the service has answered and that have not ended.",
          streamsOpen.value());
    counter(out, "vqxgated_audio_in_bytes_total", "Bytes of PCM audio received from clients.", audioInBytes.value());
    counter(out, "vqxgated_audio_in_frames_total", "Audio messages received from clients.", audioInFrames.value());

    header(out, "vqxgated_transcripts_total", "counter", "Transcription messages sent to clients, by stage.");
    // Written out by hand because two labelled series share the one header written above.
    out += "vqxgated_transcripts_total{stage=\"partial\"} " + std::to_string(transcriptsPartial.value()) + "\n";
    out += "vqxgated_transcripts_total{stage=\"final\"} " + std::to_string(transcriptsFinal.value()) + "\n";
    counter(out, "vqxgated_captions_total", "Caption messages sent to clients.", captions.value());
    counter(out, "vqxgated_error_messages_total", "Error messages sent to clients that asked for them.",
            errorMessages.value());
    counter(out, "vqxgated_audio_out_bytes_total", "Bytes of synthesized audio sent to clients.",
            audioOutBytes.value());

    // The header is written even when no call has been counted yet, which leaves the family with
    // no samples.
    header(out, "vqxgated_aws_calls_total", "counter", "Calls to the AWS services by service, operation and outcome.");
    awsCalls.render(out, "vqxgated_aws_calls_total");
    counter(out, "vqxgated_stream_restarts_total",
            "Transcription streams started after a pipeline's first one (after a failure or to replace an old one).",
            streamRestarts.value());
    counter(out, "vqxgated_audio_dropped_bytes_total",
            "Bytes of the oldest audio dropped because no stream took it in time.", audioDroppedBytes.value());
    gauge(out, "vqxgated_send_queue_bytes", "Bytes queued for clients and not yet taken by their sockets.",
          sendQueueBytes.value());

    const char* histogram = "vqxgated_audio_handover_seconds";
    header(out, histogram, "histogram",
           "Time from an audio message reaching its pipeline to its audio being handed to the transcription stream.");
    for (size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i) {
        out += std::string(histogram) + "_bucket{le=\"" + number(LatencyHistogram::kBounds[i]) + "\"} " +
               std::to_string(audioHandover.cumulative(i)) + "\n";
    }
    // Index kBounds.size() sums every bucket, including the one beyond all bounds. The +Inf bucket
    // and _count share this one total, so they always agree, but _sum is loaded separately and can
    // be out of step with them.
    const uint64_t total = audioHandover.cumulative(LatencyHistogram::kBounds.size());
    out += std::string(histogram) + "_bucket{le=\"+Inf\"} " + std::to_string(total) + "\n";
    out += std::string(histogram) + "_sum " + number(audioHandover.sumSeconds()) + "\n";
    out += std::string(histogram) + "_count " + std::to_string(total) + "\n";

    const char* version = buildVersion.load();
    const char* revision = buildRevision.load();
    // Both pointers must be set; with only one of them set, no build_info line is written.
    if (version != nullptr && revision != nullptr) {
        header(out, "vqxgated_build_info", "gauge", "The daemon's version and source revisions; always 1.");
        out += "vqxgated_build_info{version=\"" + labelValue(version) + "\",revision=\"" + labelValue(revision) +
               "\"} 1\n";
    }

    // The process's own figures under the names every Prometheus client library uses, so
    // that the usual dashboards and alerts find them.
    const ProcessFigures process = readProcessFigures();
    if (process.read) {
        header(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
        sample(out, "process_cpu_seconds_total", number(process.cpuSeconds).c_str());
        gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", process.residentBytes);
        char start[32];
        // The start time is printed to hundredths of a second.
        std::snprintf(start, sizeof start, "%.2f", process.startTime);
        header(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
        sample(out, "process_start_time_seconds", start);
        gauge(out, "vqxgated_process_threads", "Threads of the daemon.", process.threads);
    }
    const int64_t descriptors = openDescriptors();
    // -1 means /proc/self/fd could not be opened, so the gauge is left out.
    if (descriptors >= 0) gauge(out, "process_open_fds", "Number of open file descriptors.", descriptors);
    const int64_t limit = maxDescriptors();
    if (limit >= 0) gauge(out, "process_max_fds", "Maximum number of open file descriptors.", limit);
    return out;
}

Registry& registry() {
    // A function-local static is initialized exactly once, even under concurrent first calls.
    static Registry* const instance = new Registry;
    return *instance;
}

int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 5 s and 250 ns give 5000000250.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace metrics
