// One enabled target of a pipeline: the language its replies are made in, where its output
// goes and what it wants. Built once at pipeline creation and read-only afterwards, so the
// event threads that run the per-target chain read it without a lock.
#pragma once

#include <cstdint>
#include <string>

#include "speech/IPipeline.h"

namespace AwsServices {

struct PipelineTarget {
    std::string language;
    PipelineConsumer consumer = nullptr;
    uint16_t idx = 0;
    bool wantText = true;
    bool wantAudio = true;
    std::string voice;  // empty: the default voice of the (mapped) language
};

}  // namespace AwsServices
