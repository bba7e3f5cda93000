// Audio file handling for vqxclient: reads any sound file libsndfile understands and turns
// it into the daemon's input format (8 kHz mono 16-bit, resampled with libsoxr), and writes
// received 8 kHz PCM back out as WAV. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kDaemonSampleRate = 8000;

// Reads path, mixes all channels down to one and resamples to 8000 Hz. False with a reason
// in error when the file cannot be read or converted.
bool loadAsDaemonPcm(const std::string& path, std::vector<int16_t>& samples, std::string& error);

// Writes 16-bit little-endian mono PCM bytes at 8000 Hz as a WAV file.
bool writeDaemonPcmWav(const std::string& path, const std::string& pcmBytes, std::string& error);
