// The script parser: malformed scripts are refused with the member named, and the fault
// lists are consumed in order (per operation where one is named).
#include <gtest/gtest.h>

#include "localaws/Script.h"

namespace localaws {
namespace {

using nlohmann::json;

// Each case pairs a malformed script with a word that the refusal text must contain. An accepted
// script fails the test, and so does a refusal that does not name the member, such as a zero
// bytesPerWord or a negative delayMs.
TEST(ScriptTest, MalformedScriptsAreRefusedWithTheMemberNamed) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), "JSON object"},
        {{{"transcribe", {{"phrases", "hello"}}}}, "transcribe.phrases"},
        {{{"transcribe", {{"bytesPerWord", 0}}}}, "bytesPerWord"},
        {{{"transcribe", {{"alternatives", "two"}}}}, "alternatives"},
        {{{"transcribe", {{"streams", {{{"fault", {{"kind", "explode"}}}}}}}}}, "explode"},
        {{{"translate", {{"faults", {{{"kind", "status"}, {"status", 200}}}}}}}, "status"},
        {{{"translate", {{"dictionary", {{"de-DE", 3}}}}}}, "dictionary"},
        {{{"polly", {{"faults", {{{"kind", "delay"}, {"delayMs", -1}}}}}}}, "delayMs"},
        {{{"transcribe", {{"streams", {{{"maxStreamMs", 0}}}}}}}, "transcribe.streams[0].maxStreamMs"},
    };
    for (const auto& [script, word] : cases) {
        // A new ScriptState for each case, so that a script taken earlier cannot affect the next
        // case.
        ScriptState state;
        try {
            state.set(script);
            ADD_FAILURE() << "accepted " << script.dump();
        } catch (const std::invalid_argument& e) {
            // The refusal has to be std::invalid_argument; any other exception type escapes the
            // loop and fails the test.
            EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << e.what();
        }
    }
}

TEST(ScriptTest, DefaultsAndStreamOverrides) {
    ScriptState state;
    // With no script set, stream 0 gets the defaults: the single phrase "hello world", 3200 bytes
    // per word, a 15000 ms idle time-out, a four-hour limit and no fault.
    StreamPlan plan = state.planForStream(0);
    ASSERT_EQ(plan.phrases.size(), 1u);
    EXPECT_EQ(plan.phrases[0].words, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(plan.bytesPerWord, 3200u);
    EXPECT_EQ(plan.idleTimeoutMs, 15000);
    // 4 * 3600 * 1000 = 14,400,000 ms.
    EXPECT_EQ(plan.maxStreamMs, 4 * 3600 * 1000);
    EXPECT_FALSE(plan.fault);

    // The streams array is indexed by stream number: the null entry leaves stream 0 on the
    // defaults, entry 1 changes only alternatives, and stream 2 has no entry and falls back to the
    // defaults.
    state.set({{"transcribe", {{"bytesPerWord", 100}, {"streams", {nullptr, {{"alternatives", 3}}}}}}});
    EXPECT_EQ(state.planForStream(0).alternatives, 1);
    EXPECT_EQ(state.planForStream(1).alternatives, 3);
    EXPECT_EQ(state.planForStream(1).bytesPerWord, 100u);  // inherits the defaults
    EXPECT_EQ(state.planForStream(2).alternatives, 1);
}

TEST(ScriptTest, FaultListsAreConsumedInOrderWithCounts) {
    ScriptState state;
    // Transcribe faults are taken one per stream: count 2 makes "drop" serve streams 0 and 1,
    // "reset" serves stream 2, and stream 3 finds the list empty.
    state.set({{"transcribe", {{"faults", {{{"kind", "drop"}, {"count", 2}}, {{"kind", "reset"}}}}}},
               {"polly", {{"faults", {{{"kind", "throttle"}, {"operation", "SynthesizeSpeech"}}, {{"kind", "silence"}}}}}}});
    EXPECT_EQ(state.planForStream(0).fault->kind, "drop");
    EXPECT_EQ(state.planForStream(1).fault->kind, "drop");
    EXPECT_EQ(state.planForStream(2).fault->kind, "reset");
    EXPECT_FALSE(state.planForStream(3).fault);

    // The head of the polly list is bound to SynthesizeSpeech, so DescribeVoices gets nothing and
    // does not consume it; the unbound "silence" behind it waits until "throttle" is used.
    EXPECT_FALSE(state.nextRequestFault("polly", "DescribeVoices"));
    EXPECT_EQ(state.nextRequestFault("polly", "SynthesizeSpeech")->kind, "throttle");
    EXPECT_EQ(state.nextRequestFault("polly", "DescribeVoices")->kind, "silence");
    EXPECT_FALSE(state.nextRequestFault("polly", "SynthesizeSpeech"));
    // Translate had no faults in this script, so the list is empty from the start.
    EXPECT_FALSE(state.nextRequestFault("translate", "TranslateText"));

    // Setting any script again also restarts consumption, so stream 0 is counted anew and finds no
    // fault.
    state.set(json::object());  // a new script starts its lists afresh
    EXPECT_FALSE(state.planForStream(0).fault);
}

}  // namespace
}  // namespace localaws
