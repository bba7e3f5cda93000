// Speech synthesis of one reply text for one target with Amazon Polly: 8000 Hz 16-bit
// mono PCM in one buffer. Runs as a reply step on a reply thread, after the pipeline's voice
// listing has ended, and blocks it for the request; takes the catalogue lock only while
// choosing the voice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace AwsServices {

class Pipeline;

// Returns the clip's length in bytes and hands the clip over in clip; 0 or less means no
// audio (clip left empty).
int64_t synthesize(Pipeline& pipeline, const std::string& text, const std::string& language, const std::string& voice,
                   std::vector<uint8_t>& clip);

}  // namespace AwsServices
