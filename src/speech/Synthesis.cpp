#include "speech/Synthesis.h"

#include <cstdio>

#include "speech/Pipeline.h"
#include "speech/ServiceRetry.h"
#include "speech/VoiceCatalogue.h"

namespace AwsServices {

int64_t synthesize(Pipeline& pipeline, const std::string& text, const std::string& language, const std::string& voice,
                   std::vector<uint8_t>& clip) {
    // Synthesis steps run once the pipeline's listing has ended, or once they have waited for
    // it as long as they may.
    if (!pipeline.voicesLoaded()) {
        char why[96] = "the voice listing failed";
        if (pipeline.voicesListing()) {
            std::snprintf(why, sizeof why, "the voice listing has not ended within %g s",
                          pipeline.streamSettings().voicesTimeoutSecs);
        }
        pipeline.errors().failed({"polly", "SynthesizeSpeech", language, "VoicesNotListed", kNotACall, why, false});
        return 0;
    }
    const int voiceId = chooseSynVoice(pipeline, language, voice);
    if (voiceId == 0) {
        pipeline.errors().failed({"polly", "SynthesizeSpeech", language, "NoVoice",
                                  kNotACall, "no voice for language [" + language + "]", false});
        return 0;
    }
    awswire::SynthesizeSpeechRequest request;
    // A voice without the standard engine is refused unless the request names one it has;
    // 8000 Hz PCM is a rate every engine takes.
    request.engine = synthesisEngine(voiceId);
    request.outputFormat = "pcm";
    request.sampleRate = "8000";
    request.text = text;
    request.voiceId = voiceId;
    awswire::Outcome<awswire::SynthesizeSpeechResult> outcome = callWithRetries<awswire::SynthesizeSpeechResult>(
        pipeline, {"polly", "SynthesizeSpeech", language}, [&] { return pipeline.pollyClient().synthesizeSpeech(request); });
    if (!outcome.isSuccess()) {
        return 0;
    }
    if (outcome.getResult().audio.empty()) {
        // Reported like a failed call, so that the operator's line is the episode's alone.
        pipeline.errors().failed({"polly", "SynthesizeSpeech", language, "EmptyAudio", 200,
                                  "the service returned no audio", false});
        return 0;
    }
    pipeline.errors().recovered("polly", language, true);
    // The body is already one buffer of the clip's exact length: hand it over as it is.
    clip = std::move(outcome.getResult().audio);
    return static_cast<int64_t>(clip.size());
}

}  // namespace AwsServices
