// From transcript events to client output: transcription messages, and per target the
// reply (translation or companion), caption and audio, in order; voice choice and the
// synthesis language mapping; failures that stay with one target.
#include "SpeechFixture.h"

#include <chrono>
#include <filesystem>

#include "aws/LanguageCodes.h"

using nlohmann::json;
using namespace speechtest;

namespace {

// Checks the path from transcript events to the recorded client outputs. A fake Transcribe service
// feeds the events. Out come transcription messages for the source and then, for each target, a
// caption and an audio clip, in order. Chain starts a pipeline with one open streaming call. Its
// deliver drains the fake, so each test can compare the recorder's whole output list right after a
// delivery. Helper builders rebuild the exact JSON text of transcription and caption messages and
// the fake clip bytes, and expectOutputs compares type, bytes and idx entry by entry. Further
// tests cover voice choice, the synthesis language mapping, companion commands, failures confined
// to one target, and destruction while a call is busy.
class Chain : public SpeechFixture {
protected:
    // A started pipeline with its first call open.
    AwsServices::Pipeline* streaming(const json& parameters) {
        AwsServices::Pipeline* pipeline = startPrepared(parameters);
        // Two bytes of audio are pushed, and then exactly one streaming call is expected on the
        // Transcribe client taken on the next line.
        push(pipeline, "aa");
        // created_ counts the clients taken so far, so a second streaming() in the same test reads
        // the next Transcribe client instead of the first one again.
        service = factory->transcribe(created_++);
        EXPECT_EQ(service->callCount(), 1u);
        return pipeline;
    }
    void deliver(const awswire::TranscriptEvent& event) {
        // The event always goes on call 0 of the latest client, and draining the fake lets the
        // tests check outputs right after deliver returns.
        service->sendTranscript(0, event);
        service->drain();
    }

    // The Transcribe client of the most recent streaming() call.
    std::shared_ptr<FakeTranscribeCore> service;

private:
    size_t created_ = 0;
};

// Builds the exact serialized text of a transcription message, with keys in the alphabetical order
// the JSON library writes them, because outputs are compared byte for byte. The text is pasted in
// raw, so it must hold no quote or backslash.
std::string transcription(const std::string& text, const char* stage, const char* language = "en-US") {
    return std::string(R"({"subtype":"transcription","text":")") + text + R"(","transcription":{"languageCode":")" +
           language + R"(","processor":"aws","stage":")" + stage + R"("},"type":"text"})";
}

// Same byte-exact form for a caption: keys caption, subtype, text, type, with languageCode before
// processor inside caption.
std::string caption(const std::string& text, const std::string& language) {
    return R"({"caption":{"languageCode":")" + language + R"(","processor":"aws"},"subtype":"caption","text":")" +
           text + R"(","type":"text"})";
}

// Expected audio bytes: the fake's clip for the text under the voice id the wire layer gives for
// that voice name.
std::string clip(const std::string& text, const char* voice) { return fakeClip(text, awswire::pollyVoiceIdForName(voice)); }

// One expected output. In these tests, type 9 goes with transcription and caption messages and
// type 4 with clips. idx is the pipeline's idx for source messages and the target's idx for its
// caption and clip.
struct Expected {
    unsigned short type;
    std::string bytes;
    unsigned short idx;
};

void expectOutputs(const OutputRecorder& recorder, const std::vector<Expected>& expected) {
    const std::vector<Output> actual = recorder.outputs();
    // Asserts the size before the loop so a short recording cannot be indexed past its end;
    // SCOPED_TRACE names the failing position.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].type, expected[i].type);
        EXPECT_EQ(actual[i].bytes, expected[i].bytes);
        EXPECT_EQ(actual[i].idx, expected[i].idx);
    }
}

TEST_F(Chain, FinalResultGoesOutTargetByTargetInOrder) {
    // Three targets are set up: two in German, and the third asks for the voice "hans" in lower
    // case. The pipeline idx 7 tags the source transcriptions.
    AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"},
                                                 {"idx", 7},
                                                 {"targets",
                                                  {{{"language", "de-DE"}, {"idx", 1}},
                                                   {{"language", "en"}, {"idx", 2}},
                                                   {{"language", "de-DE"}, {"idx", 3}, {"voice", "hans"}}}}});
    // A partial result gives only an in-progress transcription; no target is translated or spoken
    // until a final result arrives.
    deliver(partialEvent("hel"));
    deliver(finalEvent("hello"));
    deliver(finalEvent("again"));
    // For each final result: the source transcription, then each target in declared order with its
    // caption directly followed by its clip. Recognized text starts with a space (" hello").
    // Target 3's "hans" resolves to the voice Hans, while target 1 gets the de-DE default Marlene.
    expectOutputs(outputs, {
                               {9, transcription(" hel", "inProgress"), 7},
                               {9, transcription(" hello", "final"), 7},
                               {9, caption("[de] hello", "de-DE"), 1},
                               {4, clip("[de] hello", "Marlene"), 1},
                               {9, caption("[en] hello", "en"), 2},
                               {4, clip("[en] hello", "Amy"), 2},  // "en" is mapped to en-GB
                               {9, caption("[de] hello", "de-DE"), 3},
                               {4, clip("[de] hello", "Hans"), 3},
                               {9, transcription(" again", "final"), 7},
                               {9, caption("[de] again", "de-DE"), 1},
                               {4, clip("[de] again", "Marlene"), 1},
                               {9, caption("[en] again", "en"), 2},
                               {4, clip("[en] again", "Amy"), 2},
                               {9, caption("[de] again", "de-DE"), 3},
                               {4, clip("[de] again", "Hans"), 3},
                           });
    // Every output must name the pipeline that produced it.
    for (const Output& output : outputs.outputs()) {
        EXPECT_EQ(output.pipeline, pipeline);
    }
    EXPECT_TRUE(log.has(ILogger::kDebug, "recognizing... [ hel]"));
    EXPECT_TRUE(log.has(ILogger::kDebug, "[RECOGNIZED] [ hello]"));
    EXPECT_TRUE(log.has(ILogger::kDebug, "pushing transcription for source [" + transcription(" hello", "final") + "]"));
    EXPECT_TRUE(log.has(ILogger::kDebug, "translating from [en-US] to [de-DE] : [ hello]"));
    EXPECT_TRUE(log.has(ILogger::kDebug, "pushing caption for target [" + caption("[en] hello", "en") + "]"));
    EXPECT_TRUE(log.has(ILogger::kDebug, "synthesizing [[en] hello]"));
    EXPECT_TRUE(log.has(ILogger::kDebug, "[SYNTHESIZED] [[en] hello]"));
    // The requested voice is logged as written by the client, lower case included.
    EXPECT_TRUE(log.has(ILogger::kDebug, "using target voice 'hans' for de-DE"));
    {
        // behaviour() is shared with the fake's worker, so its recorded requests are read only
        // under its mutex.
        std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
        // The first recorded translation belongs to target idx 1 (de-DE). It shows that region
        // suffixes are dropped for both languages while the text keeps its leading space.
        const awswire::TranslateTextRequest& request = factory->behaviour().translations.front();
        EXPECT_EQ(request.text, " hello");
        EXPECT_EQ(request.sourceLanguageCode, "en");  // Translate's codes; captions keep the client's
        EXPECT_EQ(request.targetLanguageCode, "de");
        const awswire::SynthesizeSpeechRequest& synthesis = factory->behaviour().syntheses.front();
        // Synthesis is asked for raw pcm at 8000 Hz, with the voice chosen for the first target.
        EXPECT_EQ(synthesis.outputFormat, "pcm");
        EXPECT_EQ(synthesis.sampleRate, "8000");
        EXPECT_EQ(synthesis.voiceId, awswire::pollyVoiceIdForName("Marlene"));
        EXPECT_EQ(synthesis.engine, "");  // the doubles' voices list no engines
    }
    destroy(pipeline);
}

TEST_F(Chain, WantFlagsChooseWhatIsSent) {
    // On the pipeline, wantText false drops source transcriptions. On a target, wantText false
    // drops its caption and wantAudio false its clip. Target xx wants neither.
    AwsServices::Pipeline* pipeline =
        streaming({{"source", "en-US"},
                   {"wantText", false},
                   {"targets",
                    {{{"language", "de-DE"}, {"idx", 1}, {"wantText", false}},
                     {{"language", "fr-FR"}, {"idx", 2}, {"wantAudio", false}},
                     {{"language", "xx"}, {"idx", 3}, {"wantText", false}, {"wantAudio", false}}}}});
    deliver(partialEvent("hel"));
    deliver(finalEvent("hello"));
    // Only de-DE's clip and fr-FR's caption remain, and the partial result sends nothing because
    // source text is off.
    expectOutputs(outputs, {{4, clip("[de] hello", "Marlene"), 1}, {9, caption("[fr] hello", "fr-FR"), 2}});
    {
        std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
        EXPECT_EQ(factory->behaviour().translations.size(), 3u);  // computed for every target
    }
    destroy(pipeline);
}

// Speaker runs and the stable part are built from the first alternative's items: words
// apart, punctuation attached to the run it ends, a run per change of speaker.
TEST_F(Chain, SpeakerRunsAndTheStablePartFollowTheItems) {
    // With null targets only the transcription goes out. speakerLabels turns on speaker runs and
    // low stability gives the items stable flags.
    AwsServices::Pipeline* pipeline = streaming(
        {{"source", "en-US"}, {"targets", nullptr}, {"recognition", {{"speakerLabels", true}, {"stability", "low"}}}});
    awswire::TranscriptEvent event = partialEvent("Hi. Yes, sure");
    auto& items = event.results[0].alternatives[0].items;
    const auto item = [](const char* content, const char* type, const char* speaker, bool stable) {
        awswire::TranscriptItem made;
        made.content = content;
        made.type = type;
        made.speaker = speaker;
        made.stable = stable;
        return made;
    };
    // Speaker 0 says "Hi." and speaker 1 "Yes, sure". The punctuation items carry no speaker and
    // join the run they end. The comma is the only unstable item.
    items = {item("Hi", "pronunciation", "0", true), item(".", "punctuation", "", true),
             item("Yes", "pronunciation", "1", true), item(",", "punctuation", "", false),
             item("sure", "pronunciation", "1", true)};
    deliver(event);
    // The stable part is "Hi. Yes": it stops at the unstable comma, so "sure" is left out although
    // it is stable itself. The speakers array holds one entry per change of speaker.
    const std::string expected =
        R"({"subtype":"transcription","text":" Hi. Yes, sure","transcription":{"languageCode":"en-US","processor":"aws",)"
        R"("speakers":[{"speaker":"0","text":"Hi."},{"speaker":"1","text":"Yes, sure"}],"stable":"Hi. Yes","stage":"inProgress"},"type":"text"})";
    expectOutputs(outputs, {{9, expected, 0}});
    destroy(pipeline);
}

TEST_F(Chain, ResultsWithoutOrWithEmptyAlternatives) {
    AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"}, {"targets", {{{"language", "de-DE"}, {"wantAudio", false}}}}});
    // Cleared after start-up so only the lines caused by the deliveries below are counted.
    log.clear();
    // An event without results logs just the handler's entry line and sends nothing.
    deliver(awswire::TranscriptEvent{});
    EXPECT_EQ(log.texts(ILogger::kDebug), std::vector<std::string>{"_myStartStreamTranscriptionHandler called"});

    awswire::TranscriptEvent event;
    const auto result = [](const char* id, bool partial, std::vector<std::string> texts) {
        awswire::TranscriptResult made;
        made.resultId = id;
        made.isPartial = partial;
        for (std::string& text : texts) {
            made.alternatives.emplace_back();
            made.alternatives.back().transcript = std::move(text);
        }
        return made;
    };
    event.results.push_back(result("r1", true, {}));           // partial, no alternatives
    event.results.push_back(result("r2", false, {}));          // final, no alternatives
    event.results.push_back(result("r3", false, {""}));        // final, one empty alternative
    event.results.push_back(result("r4", false, {"a", "b"}));  // two alternatives
    deliver(event);
    // No idx was given, so every output carries 0. The partial result without alternatives still
    // gives an empty in-progress transcription. The finals give two final transcriptions, each
    // followed by its de-DE caption, and r4's two alternatives both appear in " a b".
    expectOutputs(outputs, {{9, transcription("", "inProgress"), 0},
                            {9, transcription(" ", "final"), 0},
                            {9, caption("[de] ", "de-DE"), 0},
                            {9, transcription(" a b", "final"), 0},
                            {9, caption("[de] a b", "de-DE"), 0}});
    // The recognized-text debug line is written with empty text here.
    EXPECT_TRUE(log.has(ILogger::kDebug, "[RECOGNIZED] []"));
    destroy(pipeline);
}

TEST_F(Chain, FailedTargetsLeaveTheOthersAlone) {
    // The fake translator fails for "xx", returns empty text for "yy" and wraps the text in angle
    // brackets otherwise. So one target meets a service error, one an empty translation, and two
    // succeed.
    factory->behaviour().translate = [](const awswire::TranslateTextRequest& request)
        -> awswire::Outcome<awswire::TranslateTextResult> {
        if (request.targetLanguageCode == "xx") {
            return serviceError("UnsupportedLanguagePairException", "no", false);
        }
        awswire::TranslateTextResult result;
        result.translatedText = request.targetLanguageCode == "yy" ? "" : "<" + request.text + ">";
        return result;
    };
    AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"},
                                                 {"wantText", false},
                                                 {"targets",
                                                  {{{"language", "de-DE"}, {"idx", 1}},
                                                   {{"language", "xx"}, {"idx", 2}},
                                                   {{"language", "yy"}, {"idx", 3}},
                                                   {{"language", "fr-FR"}, {"idx", 4}}}}});
    deliver(finalEvent("hi"));
    // Targets 2 and 3 send nothing, while targets 1 and 4 still get caption and clip. fr-FR gets
    // its default voice Celine.
    expectOutputs(outputs, {{9, caption("< hi>", "de-DE"), 1},
                            {4, clip("< hi>", "Marlene"), 1},
                            {9, caption("< hi>", "fr-FR"), 4},
                            {4, clip("< hi>", "Celine"), 4}});
    // Each failure gives one error line naming the target language and the service error but not
    // the user's text. An empty translation is turned into its own error, reported as HTTP 200.
    EXPECT_EQ(log.texts(ILogger::kError),
              (std::vector<std::string>{
                  "translate TranslateText failed for xx: UnsupportedLanguagePairException (HTTP 400): no",
                  "translate TranslateText failed for yy: EmptyTranslation (HTTP 200): the service returned an empty "
                  "translation"}));
    // The user's words stay at debug level.
    EXPECT_EQ(log.count(ILogger::kDebug, "failed to translate or chat [ hi]"), 2u);
    destroy(pipeline);
}

TEST_F(Chain, UnknownTypeFailsEveryTarget) {
    // Type 2 is neither translation (0) nor companion (1); two targets and two final results
    // follow.
    AwsServices::Pipeline* pipeline = streaming(
        {{"source", "en-US"}, {"type", 2}, {"targets", {{{"language", "de-DE"}}, {{"language", "fr-FR"}}}}});
    deliver(finalEvent("hi"));
    deliver(finalEvent("ho"));
    // Source transcriptions still go out, since only the replies fail.
    expectOutputs(outputs, {{9, transcription(" hi", "final"), 0}, {9, transcription(" ho", "final"), 0}});
    // The pipeline-level error is written once for both results and both targets, while the debug
    // line repeats per target and result: 2 targets give 2 lines per text.
    EXPECT_EQ(log.texts(ILogger::kError),
              std::vector<std::string>{"pipeline Reply failed: UnknownType: type 2 selects neither translation (0) nor "
                                       "the companion (1)"});
    EXPECT_EQ(log.count(ILogger::kDebug, "failed to translate or chat [ hi]"), 2u);
    EXPECT_EQ(log.count(ILogger::kDebug, "failed to translate or chat [ ho]"), 2u);
    destroy(pipeline);
}

TEST_F(Chain, FailedSynthesisKeepsTheCaption) {
    AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"},
                                                 {"wantText", false},
                                                 {"targets", {{{"language", "it-IT"}, {"idx", 1}}, {{"language", "xx"}, {"idx", 2}}}}});
    deliver(finalEvent("hi"));
    // No voice is found for either target, yet both captions are sent.
    expectOutputs(outputs, {{9, caption("[it] hi", "it-IT"), 1}, {9, caption("[xx] hi", "xx"), 2}});
    EXPECT_EQ(log.texts(ILogger::kError), (std::vector<std::string>{
                                               "polly SynthesizeSpeech failed for it-IT: NoVoice: no voice for language [it-IT]",
                                               "polly SynthesizeSpeech failed for xx: NoVoice: no voice for language [xx]",
                                           }));
    // The lines of each result, with its words, are debug lines.
    for (const char* line : {"cannot find default voice for language [it-IT]", "failed to synthesize [[it] hi]",
                             "getDefaultSynVoice: GetLanguageCodeForName for 'xx' failed",
                             "cannot find default voice for language [xx]", "failed to synthesize [[xx] hi]"}) {
        EXPECT_EQ(log.count(ILogger::kDebug, line), 1u) << line;
    }
    destroy(pipeline);
}

TEST_F(Chain, PollyFailuresAreLoggedOnce) {
    // Two rounds, each with its own pipeline. The first makes the fake synthesis fail with a
    // service error, the second return empty audio. Each round must give exactly one error line.
    for (bool empty : {false, true}) {
        log.clear();
        {
            // The flags are set under the behaviour mutex the fake's worker reads them with.
            std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
            factory->behaviour().synthesizeFails = !empty;
            factory->behaviour().synthesizeEmpty = empty;
        }
        // Each streaming() takes the next Transcribe client, so the second round reads a fresh
        // client rather than the first round's.
        AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"}, {"wantText", false}, {"targets", {{{"language", "de-DE"}}}}});
        deliver(finalEvent("hi"));
        const std::string expected =
            empty ? "polly SynthesizeSpeech failed for de-DE: EmptyAudio (HTTP 200): the service returned no audio"
                  : "polly SynthesizeSpeech failed for de-DE: ValidationException (HTTP 400): bad text";
        EXPECT_EQ(log.texts(ILogger::kError), std::vector<std::string>{expected});
        EXPECT_TRUE(log.has(ILogger::kDebug, "failed to synthesize [[de] hi]"));
        destroy(pipeline);
    }
    // The recorder is not cleared between rounds, so both rounds' captions are counted.
    EXPECT_EQ(outputs.outputs().size(), 2u);  // the two captions
}

struct VoiceCase {
    const char* language;
    const char* voice;
    // The name the expected id is looked up by.
    const char* chosen;  // nullptr: none
    // The exact log entries one chooseSynVoice call must write, in order.
    std::vector<LogLine> lines;
};

TEST_F(Chain, VoiceChoice) {
    // A target that speaks, so the pipeline lists the voices.
    AwsServices::Pipeline* pipeline = startPrepared({{"source", "en-US"}, {"targets", {{{"language", "de-DE"}}}}});
    // chooseSynVoice reads the listed voices, so the cases wait until the listing has arrived.
    ASSERT_TRUE(pipeline->waitForVoices(kWaitMs));
    // The cases share one pipeline and run in order, so the second "Nobody" for de-DE comes after
    // the first and is only a debug line. A requested voice matches regardless of case and may
    // belong to another language ("Amy" for fr-FR). An unknown voice falls back to the language's
    // default, and "en" maps to Amy.
    const VoiceCase cases[] = {
        {"en-US", "", "Joanna", {}},
        {"en-US", "mAtThEw", "Matthew", {{ILogger::kDebug, "PL.en-US", "using target voice 'mAtThEw' for en-US"}}},
        {"de-DE", "Nobody", "Marlene", {{ILogger::kWarning, "PL.en-US", "requested target voice 'Nobody' for de-DE cannot be found"}}},
        // Warned once per target: the next results of the same target say it at debug level.
        {"de-DE", "Nobody", "Marlene", {{ILogger::kDebug, "PL.en-US", "requested target voice 'Nobody' for de-DE cannot be found"}}},
        {"en-US", "Nobody", "Joanna", {{ILogger::kWarning, "PL.en-US", "requested target voice 'Nobody' for en-US cannot be found"}}},
        {"de", "", "Marlene", {}},
        {"en", "", "Amy", {}},
        {"fr-FR", "Amy", "Amy", {{ILogger::kDebug, "PL.en-US", "using target voice 'Amy' for fr-FR"}}},
        // The caller reports the failure once an episode; these lines come with every result.
        {"it-IT", "", nullptr, {{ILogger::kDebug, "PL.en-US", "cannot find default voice for language [it-IT]"}}},
        {"En", "", nullptr,
         {{ILogger::kDebug, "PL.en-US", "getDefaultSynVoice: GetLanguageCodeForName for 'En' failed"},
          {ILogger::kDebug, "PL.en-US", "cannot find default voice for language [En]"}}},
    };
    for (const VoiceCase& c : cases) {
        SCOPED_TRACE(std::string(c.language) + "/" + c.voice);
        log.clear();
        // An id of 0 means no voice was chosen.
        const int id = AwsServices::chooseSynVoice(*pipeline, c.language, c.voice);
        EXPECT_EQ(id, c.chosen ? awswire::pollyVoiceIdForName(c.chosen) : 0);
        // All entries at every level are compared, so each case also proves that no extra line was
        // written.
        const std::vector<LogLine> lines = log.entries();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.lines[i].level);
            EXPECT_EQ(lines[i].tag, c.lines[i].tag);
            EXPECT_EQ(lines[i].text, c.lines[i].text);
        }
    }
    destroy(pipeline);
}

TEST_F(Chain, SynthesisLanguageMapping) {
    // Each case sets settings.aws.synthesis.mapping and maps "de". Only an array is read, and the
    // first entry whose from equals "de" exactly gives its to. Scanning stops at the first entry
    // that is not an object with string from and to. So a bad entry before the match leaves "de"
    // unchanged, while a bad entry after the match does not matter.
    const std::pair<json, std::string> cases[] = {
        {nullptr, "de"},
        {json::array(), "de"},
        {json::object({{"from", "de"}, {"to", "de-DE"}}), "de"},                 // not an array
        {"de-DE", "de"},
        {{{{"from", "de"}, {"to", "de-AT"}}, {{"from", "de"}, {"to", "de-CH"}}}, "de-AT"},  // first match wins
        {{{{"from", "DE"}, {"to", "de-DE"}}}, "de"},                             // case matters
        {{{{"to", "x"}}, {{"from", "de"}, {"to", "de-DE"}}}, "de"},              // bad entry first: no mapping
        {{5, {{"from", "de"}, {"to", "de-DE"}}}, "de"},
        {{{{"from", 1}}, {{"from", "de"}, {"to", "de-DE"}}}, "de"},
        {{{{"from", "de"}, {"to", "de-DE"}}, 5}, "de-DE"},                       // bad entry after the match
        {{{{"from", "de"}}}, "de"},                                              // match without "to"
        {{{{"from", "de"}, {"to", 3}}}, "de"},
        {{{{"from", "fr"}, {"to", "fr-CA"}}}, "de"},                             // no entry for it
    };
    for (const auto& [mapping, expected] : cases) {
        json configuration = baseConfiguration();
        configuration["settings"]["aws"]["synthesis"]["mapping"] = mapping;
        // Each case reconfigures from a fresh base configuration, so no mapping from the previous
        // case is left over.
        reconfigure(configuration);
        EXPECT_EQ(AwsServices::mapSynthesisLanguage("de"), expected) << mapping.dump();
    }
    // Removing the whole synthesis section, or only its mapping, also leaves the code unchanged.
    for (const char* absent : {"synthesis", "mapping"}) {
        json configuration = baseConfiguration();
        if (std::string(absent) == "synthesis") {
            configuration["settings"]["aws"].erase("synthesis");
        } else {
            configuration["settings"]["aws"]["synthesis"].erase("mapping");
        }
        reconfigure(configuration);
        EXPECT_EQ(AwsServices::mapSynthesisLanguage("de"), "de") << absent;
    }
}

// ---- companion ----

TEST_F(Chain, CompanionGetsTheTranscriptLiterally) {
    // Quotes, backquotes, $, ; and a literal backslash-n would change a shell command if pasted
    // into one. The reply must still come back with each of them unchanged.
    const std::string tricky = "it's \"quoted\" $HOME `id` \\n $(echo x) ; ' ''";
    // Type 1 selects the companion. de-DE is text only and fr-FR also speaks, so three outputs are
    // expected: the de caption, the fr caption and the fr clip.
    AwsServices::Pipeline* pipeline =
        streaming({{"source", "en-US"},
                   {"wantText", false},
                   {"type", 1},
                   {"cmd", companionEcho()},
                   {"targets", {{{"language", "de-DE"}, {"idx", 1}, {"wantAudio", false}}, {{"language", "fr-FR"}, {"idx", 2}}}}});
    deliver(finalEvent(tricky));
    const std::vector<Output> sent = outputs.outputs();
    ASSERT_EQ(sent.size(), 3u);
    // Built with the json library rather than caption(), because the text has quotes and
    // backslashes that need escaping.
    EXPECT_EQ(sent[0].bytes, json({{"caption", {{"languageCode", "de-DE"}, {"processor", "aws"}}},
                                   {"subtype", "caption"},
                                   {"text", " " + tricky},
                                   {"type", "text"}})
                                 .dump());
    // The echo companion answers with its last argument, so the spoken text is the transcript with
    // its leading space.
    EXPECT_EQ(sent[2].bytes, clip(" " + tricky, "Celine"));
    EXPECT_TRUE(log.has(ILogger::kDebug, "sending to companion [ " + tricky + "]"));
    EXPECT_TRUE(log.texts(ILogger::kError).empty());
    destroy(pipeline);
}

TEST_F(Chain, OnlyAllowedCompanionCommandsRun) {
    // If any refused command ran, this file would exist. It is removed first so a leftover from an
    // earlier run does not count.
    const std::filesystem::path marker = std::filesystem::temp_directory_path() / "speech_companion_marker";
    std::filesystem::remove(marker);
    // Three commands are tried: one that is not the companion, the echo command with a trailing
    // space, and the echo command followed by a second command. Each must be refused as a whole
    // string.
    const std::string refused[] = {"touch " + marker.string(), companionEcho() + " ", companionEcho() + ";touch " + marker.string()};
    for (const std::string& command : refused) {
        SCOPED_TRACE(command);
        log.clear();
        AwsServices::Pipeline* pipeline = streaming(
            {{"source", "en-US"}, {"wantText", false}, {"type", 1}, {"cmd", command}, {"targets", {{{"language", "de-DE"}}}}});
        deliver(finalEvent("hi"));
        deliver(finalEvent("ho"));
        // One line for the operator, however many results: the episode's, naming the command.
        EXPECT_EQ(log.texts(ILogger::kWarning), std::vector<std::string>{});
        EXPECT_EQ(log.texts(ILogger::kError),
                  (std::vector<std::string>{"companion Run failed: CommandNotAllowed: the companion command [" + command +
                                            "] is not in settings.companion.allowedCommands"}));
        // The debug line naming the command comes once per result: two results, two lines.
        EXPECT_EQ(log.count(ILogger::kDebug, "companion command [" + command +
                                                 "] is not in settings.companion.allowedCommands - refused"),
                  2u);
        EXPECT_TRUE(log.has(ILogger::kDebug, "failed to translate or chat [ hi]"));
        destroy(pipeline);
    }
    // No command ran and no target sent anything.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(outputs.outputs().empty());
}

TEST_F(Chain, NoAllowedListMeansNoCompanion) {
    // Without settings.companion there is no allowed list, so even the echo command accepted above
    // is refused.
    json configuration = baseConfiguration();
    configuration["settings"].erase("companion");
    reconfigure(configuration);
    AwsServices::Pipeline* pipeline = streaming(
        {{"source", "en-US"}, {"wantText", false}, {"type", 1}, {"cmd", companionEcho()}, {"targets", {{{"language", "de-DE"}}}}});
    deliver(finalEvent("hi"));
    // rfind with position 0 returns 0 only when the line starts with the prefix.
    EXPECT_EQ(log.texts(ILogger::kError).back().rfind("companion Run failed: CommandNotAllowed: ", 0), 0u);
    EXPECT_TRUE(log.has(ILogger::kDebug, "failed to translate or chat [ hi]"));
    destroy(pipeline);
}

TEST_F(Chain, CompanionRepliesThatAreNotAStringResponseFail) {
    struct Case {
        std::string command;
        std::string stderrText;
    };
    // The reply must be JSON whose response member is a string. The parser's message ends up on
    // standard error, which is captured around each delivery. For an empty or non-JSON output only
    // the kind of error, parse_error, is checked.
    const Case cases[] = {
        {companionPath() + " print '[1,2]'", "[json.exception.type_error.304] cannot use at() with array\n"},
        {companionPath() + " print '{\"response\":3}'", "[json.exception.type_error.302] type must be string, but is number\n"},
        {companionPath() + " print ''", ""},  // a parse error of the empty output
        {companionPath() + " print 'Hallo Welt'", ""},  // a parse error that quotes the output
        {"", ""},                             // no command: nothing runs, nothing on standard error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        log.clear();
        AwsServices::Pipeline* pipeline = streaming(
            {{"source", "en-US"}, {"wantText", false}, {"type", 1}, {"cmd", c.command}, {"targets", {{{"language", "de-DE"}}}}});
        testing::internal::CaptureStderr();
        deliver(finalEvent("hi"));
        const std::string errors = testing::internal::GetCapturedStderr();
        if (!c.stderrText.empty()) {
            EXPECT_EQ(errors, c.stderrText);
        } else if (!c.command.empty()) {
            EXPECT_NE(errors.find("parse_error"), std::string::npos) << errors;
        } else {
            EXPECT_EQ(errors, "");
        }
        const std::vector<std::string> errorLines = log.texts(ILogger::kError);
        ASSERT_EQ(errorLines.size(), 1u);
        // An empty command gives NoCommand and every other case gives InvalidReply, each as a
        // single error line.
        EXPECT_EQ(errorLines[0].rfind(c.command.empty() ? "companion Run failed: NoCommand: "
                                                        : "companion Run failed: InvalidReply: ", 0), 0u)
            << errorLines[0];
        // What the parser last read of the output is the reply's words: not on the operator's line.
        EXPECT_EQ(errorLines[0].find("last read"), std::string::npos) << errorLines[0];
        EXPECT_TRUE(log.has(ILogger::kDebug, "failed to translate or chat [ hi]"));
        EXPECT_TRUE(log.texts(ILogger::kWarning).empty());
        destroy(pipeline);
    }
    EXPECT_TRUE(outputs.outputs().empty());
}

// ---- destruction while a callback is busy ----

TEST_F(Chain, DestroyDoesNotWaitForASlowCompanion) {
    // The companion here sleeps for 300 seconds before answering.
    AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"},
                                                 {"wantText", false},
                                                 {"type", 1},
                                                 {"cmd", companionPath() + " sleep"},
                                                 {"targets", {{{"language", "de-DE"}}}}});
    // Sent without drain, so the test can destroy the pipeline while the reply is pending; waitFor
    // confirms the companion run has started.
    service->sendTranscript(0, finalEvent("hi"));
    ASSERT_TRUE(log.waitFor(ILogger::kDebug, "sending to companion [ hi]"));
    // Standard error is captured and thrown away around the destruction, so nothing the cut-off
    // run writes reaches the test output.
    testing::internal::CaptureStderr();
    const auto before = Clock::now();
    destroy(pipeline);
    const auto elapsed = Clock::now() - before;
    testing::internal::GetCapturedStderr();
    EXPECT_LT(elapsed, std::chrono::seconds(20));  // the companion would sleep for 300 s
    // Every client is released, and the cut-off reply sends nothing.
    EXPECT_EQ(factory->liveClients(), 0);
    EXPECT_TRUE(outputs.outputs().empty());
}

TEST_F(Chain, DestroyDoesNotWaitForASlowPolly) {
    // Set before streaming, so the first synthesis call blocks in the fake.
    factory->behaviour().synthesizeBlocks = true;
    AwsServices::Pipeline* pipeline =
        streaming({{"source", "en-US"}, {"wantText", false}, {"targets", {{{"language", "de-DE"}}}}});
    service->sendTranscript(0, finalEvent("hi"));
    // Waits until that one synthesis is blocked, so destroy runs with a call in flight.
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    destroy(pipeline);  // would hang without the client being shut down first
    EXPECT_EQ(factory->liveClients(), 0);
    EXPECT_FALSE(log.has(ILogger::kDebug, "failed to synthesize [[de] hi]"));  // cancelled, not failed
}

}  // namespace
