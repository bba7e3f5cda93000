// The audio file the end-to-end tests give vqxclient: two seconds of a tone at 8 kHz, which
// the emulator transcribes like any other audio. Used from the test thread.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace e2e {

// Writes the clip as clip.wav in dir and returns its path.
inline std::string writeClip(testsupport::TempDir& dir) {
    const std::string path = dir.write("clip.wav", "");
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> samples(16000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i % 40) * 500 - 10000);
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return path;
}

}  // namespace e2e
