/*
 * Converts sound files to and from the daemon's 8000 Hz mono 16-bit PCM, using libsndfile for file
 * input and output and libsoxr for rate conversion. Loading reads every frame as interleaved
 * floats and averages the channels in mixDown. It then resamples in resample, or copies when the
 * rate already matches, and clamps and scales each sample to int16. Writing goes the other way: it
 * decodes little-endian byte pairs into int16 samples and writes them as a 16-bit WAV. SndFile
 * closes its libsndfile handle when it leaves scope, so every early return also releases the file.
 */
#include "AudioFile.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct SndFile {
    SNDFILE* handle = nullptr;
    ~SndFile() {
        if (handle != nullptr) sf_close(handle);
    }
};

// Averages the channels of each interleaved frame. With 2 channels, frames {0.5, -0.1, 0.2, 0.4}
// give mono {0.2, 0.3}. Integer division drops a trailing partial frame. channels must be at least
// 1, which loadAsDaemonPcm checks before calling.
std::vector<float> mixDown(const std::vector<float>& frames, int channels) {
    std::vector<float> mono(frames.size() / static_cast<size_t>(channels));
    for (size_t i = 0; i < mono.size(); ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += frames[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        mono[i] = sum / static_cast<float>(channels);
    }
    return mono;
}

bool resample(const std::vector<float>& in, double inRate, std::vector<float>& out, std::string& error) {
    // Compares the truncated rate, so 8000 Hz input is copied unchanged and never passes through
    // soxr.
    if (static_cast<int>(inRate) == kDaemonSampleRate) {
        out = in;
        return true;
    }
    // Sized to the ceiling of the converted length plus 16 samples of slack: 44100 samples at
    // 44100 Hz give 8000 + 16. The resize to produced below drops the unused tail.
    out.resize(static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * kDaemonSampleRate / inRate)) + 16);
    size_t produced = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_error_t failure = soxr_oneshot(inRate, kDaemonSampleRate, 1, in.data(), in.size(), nullptr,
                                              out.data(), out.size(), &produced, nullptr, &quality, nullptr);
    // soxr reports success with a null error and failure with a message string.
    if (failure != nullptr) {
        error = std::string("resampling failed: ") + failure;
        return false;
    }
    out.resize(produced);
    return true;
}

}  // namespace

bool loadAsDaemonPcm(const std::string& path, std::vector<int16_t>& samples, std::string& error) {
    SF_INFO info{};
    SndFile file;
    file.handle = sf_open(path.c_str(), SFM_READ, &info);
    if (file.handle == nullptr) {
        error = "cannot read '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    // Zero channels would make mixDown divide by zero, and a zero rate would make resample divide
    // by it, so such a file is refused here.
    if (info.channels < 1 || info.samplerate < 1) {
        error = "'" + path + "' has no usable audio";
        return false;
    }
    // Sized from the header's frame count. The read may return fewer frames, so the buffer is
    // trimmed to what was read, and a negative count is taken as zero.
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file.handle, frames.data(), info.frames);
    frames.resize(static_cast<size_t>(std::max<sf_count_t>(read, 0)) * static_cast<size_t>(info.channels));

    std::vector<float> converted;
    if (!resample(mixDown(frames, info.channels), info.samplerate, converted, error)) return false;
    samples.resize(converted.size());
    std::transform(converted.begin(), converted.end(), samples.begin(), [](float v) {
        // Clamping before scaling keeps out-of-range floats from overflowing int16: 1.2 becomes
        // 1.0 and then 32767.
        return static_cast<int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    });
    return true;
}

bool writeDaemonPcmWav(const std::string& path, const std::string& pcmBytes, std::string& error) {
    SF_INFO info{};
    info.samplerate = kDaemonSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SndFile file;
    file.handle = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file.handle == nullptr) {
        error = "cannot write '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    // The wire carries little-endian samples; copy them out so the host order is right.
    std::vector<int16_t> samples(pcmBytes.size() / 2);
    // Halving the count ignores an odd trailing byte. Bytes 0x34, 0x12 form 0x1234; bytes 0x00,
    // 0x80 form 0x8000, which the signed cast turns into -32768.
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto lo = static_cast<uint8_t>(pcmBytes[2 * i]);
        const auto hi = static_cast<uint8_t>(pcmBytes[2 * i + 1]);
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    const auto count = static_cast<sf_count_t>(samples.size());
    // sf_write_short returns the number of items written; anything short of count is a failure.
    if (sf_write_short(file.handle, samples.data(), count) != count) {
        error = "short write to '" + path + "'";
        return false;
    }
    return true;
}
