// vqxclient: streams a sound file to vqxgated and shows what comes back (see --help).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "AudioFile.h"
#include "ClientOptions.h"
#include "ClientSession.h"

namespace {

constexpr size_t kFrameSamples = kDaemonSampleRate / 50;  // 20 ms
// The daemon passes audio that comes faster than real time on to the service at up to this
// many times real time, holding the client back meanwhile (README, "Transcription streams").
constexpr double kDaemonAudioRate = 2.0;

// Sends the samples in 20 ms frames, paced to real time unless fast. False when the
// connection ends first.
bool streamAudio(ClientSession& session, const std::vector<int16_t>& samples, bool fast) {
    const auto start = std::chrono::steady_clock::now();
    size_t frame = 0;
    for (size_t offset = 0; offset < samples.size(); offset += kFrameSamples, ++frame) {
        if (session.closedByDaemon()) return false;
        const size_t count = std::min(kFrameSamples, samples.size() - offset);
        // The wire wants little-endian samples.
        std::vector<unsigned char> bytes(count * 2);
        for (size_t i = 0; i < count; ++i) {
            const auto value = static_cast<uint16_t>(samples[offset + i]);
            bytes[2 * i] = static_cast<unsigned char>(value & 0xff);
            bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
        }
        if (!session.sendPcm(bytes.data(), bytes.size())) return false;
        if (!fast) std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (frame + 1)));
    }
    return true;
}

void writeAudioFiles(ClientSession& session, const std::string& prefix) {
    for (const auto& [index, pcm] : session.audioByIndex()) {
        const std::string path = prefix + std::to_string(index) + ".wav";
        std::string error;
        if (!writeDaemonPcmWav(path, pcm, error)) {
            std::fprintf(stderr, "vqxclient: %s\n", error.c_str());
            continue;
        }
        const size_t samples = pcm.size() / 2;
        std::printf("wrote %s: %zu samples, %.2f s at %d Hz\n", path.c_str(), samples,
                    static_cast<double>(samples) / kDaemonSampleRate, kDaemonSampleRate);
    }
}

// A target that asked for captions or audio and got none of either failed, whatever the
// others got. Each is named on standard error.
bool everyTargetServed(ClientSession& session, const ClientOptions& options) {
    const std::map<int, size_t> captions = session.captionsByIndex();
    const std::map<int, std::string> audio = session.audioByIndex();
    bool served = true;
    for (const TargetOption& target : options.targets) {
        if (!target.wantText && !target.wantAudio) continue;
        const auto caption = captions.find(target.idx);
        const auto clip = audio.find(target.idx);
        if ((caption != captions.end() && caption->second > 0) || (clip != audio.end() && !clip->second.empty()))
            continue;
        std::fprintf(stderr, "vqxclient: target %s (idx %d) got no %s\n", target.language.c_str(), target.idx,
                     target.wantText && target.wantAudio ? "caption and no audio" : target.wantText ? "caption" : "audio");
        served = false;
    }
    return served;
}

}  // namespace

int main(int argc, char** argv) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a daemon that has closed the
    // connection must give a failed send, not end the client.
    signal(SIGPIPE, SIG_IGN);
    ClientOptions options;
    std::string error;
    if (!parseClientOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "vqxclient: %s\n\n%s", error.c_str(), clientUsage());
        return 2;
    }
    if (options.help) {
        std::fputs(clientUsage(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("vqxclient %s\n", VQX_VERSION);
        return 0;
    }
    std::vector<int16_t> samples;
    if (!loadAsDaemonPcm(options.audioFile, samples, error)) {
        std::fprintf(stderr, "vqxclient: %s\n", error.c_str());
        return 2;
    }
    ClientSession session;
    if (!session.connectTo(options.host, options.port, options.tls, error)) {
        std::fprintf(stderr, "vqxclient: %s\n", error.c_str());
        return 1;
    }
    std::printf("connected to %s:%u%s; streaming %.2f s of audio%s\n", options.host.c_str(), options.port,
                options.tls.enabled ? " over TLS" : "",
                static_cast<double>(samples.size()) / kDaemonSampleRate, options.fast ? " (fast)" : "");
    std::fflush(stdout);

    const auto started = std::chrono::steady_clock::now();
    bool complete = session.sendCreate(createPipelineRequest(options)) && streamAudio(session, samples, options.fast);
    if (complete) {
        double linger = options.lingerSeconds;
        if (options.fast && linger > 0) {
            // The last sends may sit in the sockets' buffers while the daemon still passes the
            // audio on: the results of the last words come only after that.
            const double passOn = static_cast<double>(samples.size()) / kDaemonSampleRate / kDaemonAudioRate -
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            linger += std::max(0.0, passOn);
        }
        session.linger(linger);
        complete = !session.closedByDaemon() && session.sendDestroy();
    }
    session.finish();
    if (session.closedByDaemon()) {
        std::fprintf(stderr, "vqxclient: the daemon closed the connection (a refused pipeline or a bad request)\n");
    } else if (!complete) {
        std::fprintf(stderr, "vqxclient: the connection to the daemon failed\n");
    }
    if (const std::string reason = session.failure(); !reason.empty()) {
        std::fprintf(stderr, "vqxclient: TLS: %s\n", reason.c_str());
    }
    writeAudioFiles(session, options.outPrefix);
    if (complete && session.finalResults() == 0) {
        std::fprintf(stderr, "vqxclient: the session ended without a final transcript\n");
        return 1;
    }
    return complete && everyTargetServed(session, options) ? 0 : 1;
}
