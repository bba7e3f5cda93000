// The emulator's real translation and speech: how Translate's and Polly's languages find an
// Apertium mode and an espeak-ng voice, the emulator's answers through stand-in engines
// (fallback, failure, a slow engine that must not hold other clients), and the real engines
// when they are installed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestClient.h"
#include "localaws/Fixture.h"
#include "localaws/OfflineEngines.h"
#include "support/TempDir.h"

namespace localaws::test {
namespace {

using nlohmann::json;

// Excerpts of what `apertium -l` and `espeak-ng --voices` print.
const char kApertiumListing[] = "  cat-eng\n  eng-cat\n  eng-cat_valencia\n  eng-spa\n  spa-eng\n  en-gl\n  es-pt\n  *\n";
// Besides each voice's own language, the last column adds aliases with their priority. The header
// row must not come out as a language.
const char kEspeakListing[] =
    "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
    " 5  ca              --/M      Catalan            roa/ca\n"
    " 5  cmn             --/M      Chinese_(Mandarin) sit/cmn              (zh-cmn 5)(zh 5)\n"
    " 5  de              --/M      German             gmw/de\n"
    " 2  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)\n"
    " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
    " 5  es              --/M      Spanish_(Spain)    roa/es\n"
    " 5  es-419          --/M      Spanish_(Latin_America) roa/es-419           (es-mx 6)\n"
    " 5  fr-be           --/M      French_(Belgium)   roa/fr-BE            (fr 8)\n"
    " 5  fr-fr           --/M      French_(France)    roa/fr               (fr 5)\n"
    " 5  pt              --/M      Portuguese_(Portugal) roa/pt               (pt-pt 5)\n"
    " 5  pt-br           --/M      Portuguese_(Brazil) roa/pt-BR            (pt 5)\n";

TEST(OfflineEnginesTest, TranslateCodesFindTheInstalledApertiumMode) {
    // The "*" line of the listing must not be read as a mode.
    const std::set<std::string> modes = OfflineEngines::parseApertiumModes(kApertiumListing);
    EXPECT_EQ(modes.count("*"), 0u);
    // apertiumMode drops a region such as es-MX or es-ES and matches modes named with three-letter
    // or two-letter codes. It gives an empty string when no installed mode fits, as for en to fr.
    const struct {
        const char* source;
        const char* target;
        const char* mode;
    } cases[] = {
        {"en", "es", "eng-spa"},     {"en", "es-ES", "eng-spa"}, {"en-US", "es-MX", "eng-spa"},
        {"es", "en", "spa-eng"},     {"en", "ca", "eng-cat"},    {"en", "gl", "en-gl"},  // a pair named by 639-1 codes
        {"es", "pt-PT", "es-pt"},    {"en", "fr", ""},           {"en", "pt", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OfflineEngines::apertiumMode(modes, c.source, c.target), c.mode) << c.source << " > " << c.target;
    // A dialect variant alone does not stand in for the plain pair.
    EXPECT_EQ(OfflineEngines::apertiumMode({"eng-cat_valencia"}, "en", "ca"), "");
}

TEST(OfflineEnginesTest, PollyVoicesFindAnEspeakVoiceOfTheirLanguageAndGender) {
    // The header row's "Language" must not be taken for a language.
    const std::set<std::string> languages = OfflineEngines::parseEspeakLanguages(kEspeakListing);
    EXPECT_EQ(languages.count("Language"), 0u);
    // A female voice gets the "+f3" variant and a male voice the plain one. A region without a
    // voice of its own falls to a related one (en-AU to en-gb, fr-CA to fr-fr, es-US to es-419),
    // and a language espeak-ng lacks, like ja-JP, gives "".
    const struct {
        const char* language;
        const char* gender;
        const char* voice;
    } cases[] = {
        {"en-US", "Female", "en-us+f3"}, {"en-US", "Male", "en-us"}, {"en-AU", "Male", "en-gb"},
        {"es-ES", "Female", "es+f3"},    {"es-MX", "Male", "es-419"}, {"es-US", "Female", "es-419+f3"},
        {"fr-CA", "Female", "fr-fr+f3"}, {"fr-BE", "Female", "fr-be+f3"}, {"ca-ES", "Female", "ca+f3"},
        {"cmn-CN", "Female", "cmn+f3"},  {"pt-BR", "Male", "pt-br"}, {"pt-PT", "Male", "pt"},
        {"de-AT", "Female", "de+f3"},    {"ja-JP", "Female", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OfflineEngines::espeakVoice(languages, c.language, c.gender), c.voice) << c.language;
}

// Stand-in engines: shell scripts that answer the listings and behave by mode or voice.
class StandInEngines : public ::testing::Test {
protected:
    // Writes two shell scripts into a temporary directory, points OfflineEngines at them and runs
    // discover before the fixture starts. The listings they print therefore decide which modes and
    // languages the emulator knows.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // eng-spa: upper case; eng-ita: waits until the test opens the gate; eng-deu: fails.
        // Arguments: -u MODE.
        write("apertium",
              "if [ \"$1\" = -l ]; then printf '  eng-spa\\n  eng-ita\\n  eng-deu\\n'; exit 0; fi\n"
              "case \"$2\" in\n"
              "  eng-spa) exec tr a-z A-Z ;;\n"
              "  eng-ita) while [ ! -e " + dir_.path("gate") + " ]; do sleep 0.05; done; exec cat ;;\n"
              "  *) echo \"no mode $2\" >&2; exit 1 ;;\n"
              "esac\n");
        // Speaks nothing: lists its languages, then fails.
        write("espeak-ng",
              "if [ \"$1\" = --voices ]; then printf 'Pty Language Age/Gender VoiceName File\\n 5 es --/M Spanish roa/es\\n'; exit 0; fi\n"
              "echo 'cannot open audio' >&2; exit 2\n");
        OfflineEngineOptions o;
        o.translate = o.speak = true;
        o.apertium = dir_.path("apertium");
        o.espeak = dir_.path("espeak-ng");
        // Warnings arrive from the fixture's worker threads, hence the lock.
        o.warn = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            warnings_.push_back(line);
        };
        // discover runs the scripts' listing options; realEngines below treats an exception from
        // it as a missing engine.
        auto engines = std::make_shared<OfflineEngines>(o);
        engines->discover();
        FixtureOptions f;
        f.engines = engines;
        fixture_ = std::make_unique<Fixture>(f);
        fixture_->start();
    }
    // Resetting the fixture first stops its workers before warnings_ and the script directory are
    // destroyed.
    void TearDown() override { fixture_.reset(); }
    // Each script gets a /bin/sh line and mode 0755 so it can be run directly. write("gate", "")
    // is also how a test creates the file the eng-ita branch waits for.
    void write(const std::string& name, const std::string& body) {
        const std::string path = dir_.path(name);
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    // Always from en; h2 selects HTTP/2 for the request.
    HttpResult translate(const std::string& text, const std::string& target, bool h2 = false) {
        return translateText(fixture_->port(),
                             json{{"Text", text}, {"SourceLanguageCode", "en"}, {"TargetLanguageCode", target}}.dump(), h2);
    }
    std::vector<std::string> warnings() {
        std::lock_guard<std::mutex> lock(mutex_);
        return warnings_;
    }
    static std::string translated(const HttpResult& r) {
        return json::parse(r.body, nullptr, false).value("TranslatedText", "<none>");
    }

    testsupport::TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> warnings_;  // guarded by mutex_
    std::unique_ptr<Fixture> fixture_;   // last: its workers warn until it is gone
};

TEST_F(StandInEngines, TranslationGoesThroughTheEngineOrFallsBackWithOneWarningPerPair) {
    // Every request runs over HTTP/1.1 and then HTTP/2. es and es-MX both reach eng-spa, which
    // upper-cases. fr and ja have no mode, so the answer is the target code in brackets plus the
    // text. fr is asked four times and ja twice, yet exactly one warning appears for each pair.
    for (bool h2 : {false, true}) {
        HttpResult r = translate("good morning", "es", h2);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.headers["content-type"], "application/x-amz-json-1.1");
        EXPECT_EQ(json::parse(r.body),
                  (json{{"SourceLanguageCode", "en"}, {"TargetLanguageCode", "es"}, {"TranslatedText", "GOOD MORNING"}}));
        EXPECT_EQ(translated(translate("good morning", "es-MX", h2)), "GOOD MORNING");  // a regional code of the same pair
        EXPECT_EQ(translated(translate("good morning", "fr", h2)), "[fr]good morning");
        EXPECT_EQ(translated(translate("good night", "fr", h2)), "[fr]good night");
        EXPECT_EQ(translated(translate("good night", "ja", h2)), "[ja]good night");
    }
    const std::vector<std::string> expected = {
        "no Apertium mode translates en to fr; answering with \"[fr]\" and the text",
        "no Apertium mode translates en to ja; answering with \"[ja]\" and the text"};
    EXPECT_EQ(warnings(), expected);
    // The script's dictionary still has the last word.
    fixture_->setScript({{"translate", {{"dictionary", {{"es", {{"hello", "hola (scripted)"}}}}}}}});
    EXPECT_EQ(translated(translate("hello", "es")), "hola (scripted)");
}

TEST_F(StandInEngines, AFailingEngineIsTheServicesInternalError) {
    HttpResult r = translate("good morning", "de");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers["x-amzn-errortype"], "InternalServerException");
    EXPECT_FALSE(r.headers["x-amzn-requestid"].empty());
    EXPECT_EQ(json::parse(r.body)["__type"], "InternalServerException");

    r = synthesizeSpeech(fixture_->port(), R"({"Text":"hola","VoiceId":"Lucia","OutputFormat":"pcm"})", true);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers["x-amzn-errortype"], "ServiceFailureException");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers.count("x-amzn-requestcharacters"), 0u);
    EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("message")) << r.body;

    const std::vector<std::string> w = warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "Apertium failed: " + dir_.path("apertium") + " exited with status 1 (no mode eng-deu)");
    EXPECT_EQ(w[1], "espeak-ng failed: " + dir_.path("espeak-ng") + " exited with status 2 (cannot open audio)");
    // A voice whose language the engine lacks keeps the scripted tone.
    r = synthesizeSpeech(fixture_->port(), R"({"Text":"hi","VoiceId":"Joanna","OutputFormat":"pcm","SampleRate":"8000"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, synthesizePcm("hi", "Joanna", 8000));
}

TEST_F(StandInEngines, ASlowEngineHoldsUpNoOtherClient) {
    // eng-ita blocks until the gate file exists, so this HTTP/2 request stays open in its own
    // thread. The loop below waits until the emulator has counted it.
    auto slow = std::async(std::launch::async, [this] { return translate("slowly", "it", true); });
    while (fixture_->requestCount("TranslateText") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // While the engine waits, the loop answers everyone else, engine work included.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(describeVoices(fixture_->port(), "LanguageCode=es-ES").status, 200);
        EXPECT_EQ(translated(translate("fast", "es")), "FAST");
    }
    // The slow request must still be pending after the others finished. Creating the gate then
    // lets eng-ita pass the text through unchanged with cat.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    write("gate", "");
    EXPECT_EQ(translated(slow.get()), "slowly");
}

// The gate is never created, so the engine would wait forever. Stopping the fixture must take
// under 1.5 s, and the pending request must end without a 200.
TEST_F(StandInEngines, StoppingTheServerEndsEngineRunsAtOnce) {
    auto slow = std::async(std::launch::async, [this] { return translate("slowly", "it"); });
    while (fixture_->requestCount("TranslateText") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Leaves time after the request is counted for it to reach the engine before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    fixture_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_NE(slow.get().status, 200);
}

// The real engines, when the packages scripts/setup installs are there.
std::shared_ptr<OfflineEngines> realEngines(bool translate, bool speak, std::string& missing) {
    OfflineEngineOptions o;
    o.translate = translate;
    o.speak = speak;
    auto engines = std::make_shared<OfflineEngines>(o);
    // Uses the default engine paths. A throwing discover counts as a missing engine: its message
    // goes to missing and the result is null.
    try {
        engines->discover();
    } catch (const std::exception& e) {
        missing = e.what();
        return nullptr;
    }
    return engines;
}

TEST(RealEngines, ApertiumTranslatesEnglishIntoSpanishAndCatalan) {
    std::string missing;
    auto engines = realEngines(true, false, missing);
    if (!engines) GTEST_SKIP() << "Apertium is not installed (scripts/setup installs it): " << missing;
    for (const char* mode : {"eng-spa", "eng-cat"}) {
        // Each needed mode must appear after a space in summary(); otherwise the test is skipped
        // rather than failed.
        if (engines->summary().find(std::string(" ") + mode) == std::string::npos)
            GTEST_SKIP() << "Apertium's " << mode << " pair is not installed (scripts/setup installs it)";
    }
    FixtureOptions f;
    f.engines = engines;
    Fixture fixture(f);
    fixture.start();
    const std::string sentence = "Good morning, my friends. The coffee is ready.";
    const struct {
        const char* target;
        const char* expected;
    } cases[] = {{"es", "Buenos días, mis amigos. El café está a punto."},
                 {"ca", "Bon dia, els meus amics. El cafè és llest."}};
    for (const auto& c : cases) {
        HttpResult r = translateText(
            fixture.port(), json{{"Text", sentence}, {"SourceLanguageCode", "en"}, {"TargetLanguageCode", c.target}}.dump(),
            true);
        ASSERT_EQ(r.status, 200) << r.body;
        // The expected sentences are compared exactly with the engine's output.
        EXPECT_EQ(json::parse(r.body)["TranslatedText"], c.expected);
    }
}

// Loudness of 16-bit little-endian PCM, and its length in seconds.
double rms(const std::string& pcm) {
    double sum = 0;
    // Reads the low byte first and then the high byte shifted left by 8, and reinterprets the 16
    // bits as signed, so bytes 0x00 0x80 give -32768. A trailing odd byte is ignored, and fewer
    // than 2 bytes give 0.
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto v = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | (static_cast<uint8_t>(pcm[i + 1]) << 8));
        sum += static_cast<double>(v) * v;
    }
    return pcm.size() < 2 ? 0 : std::sqrt(sum / static_cast<double>(pcm.size() / 2));
}

TEST(RealEngines, EspeakSpeaksAtTheRequestedRateAsPollyReturnsPcm) {
    std::string missing;
    auto engines = realEngines(false, true, missing);
    if (!engines) GTEST_SKIP() << "espeak-ng is not installed (scripts/setup installs it): " << missing;
    FixtureOptions f;
    f.engines = engines;
    Fixture fixture(f);
    fixture.start();
    // The same Spanish text at 8000 and 16000 Hz with Lucia, and at 8000 Hz with Enrique.
    auto speak = [&](const char* voice, const char* rate) {
        return synthesizeSpeech(fixture.port(),
                                json{{"Text", "Buenos días, mis amigos."}, {"VoiceId", voice}, {"OutputFormat", "pcm"},
                                     {"SampleRate", rate}, {"Engine", "standard"}}
                                    .dump());
    };
    HttpResult narrow = speak("Lucia", "8000");
    HttpResult wide = speak("Lucia", "16000");
    HttpResult male = speak("Enrique", "8000");
    for (const HttpResult* r : {&narrow, &wide, &male}) {
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->headers.at("content-type"), "audio/pcm");
        // Even length means whole 16-bit samples; an RMS above 300 rules out near-silence.
        EXPECT_EQ(r->body.size() % 2, 0u);
        EXPECT_GT(rms(r->body), 300.0);
    }
    // Counted in characters, not UTF-8 bytes: "Buenos días, mis amigos." is 24 characters but 25
    // bytes, since í takes two.
    EXPECT_EQ(narrow.headers.at("x-amzn-requestcharacters"), "24");
    // Speech of a second or two, the same length at both rates: resampled, not relabelled.
    const double seconds = static_cast<double>(narrow.body.size()) / 2 / 8000;
    EXPECT_GT(seconds, 0.8);
    EXPECT_LT(seconds, 4.0);
    EXPECT_NEAR(static_cast<double>(wide.body.size()) / 2 / 16000, seconds, 0.01);
    // The audio must also differ from the fixture's scripted tone for the same request, so it came
    // from espeak-ng.
    EXPECT_NE(narrow.body, synthesizePcm("Buenos días, mis amigos.", "Lucia", 8000));
    EXPECT_NE(narrow.body, male.body);  // a female and a male voice
}

}  // namespace
}  // namespace localaws::test
