// Creation of pipelines: the strict and lenient reading of the create-pipeline object, the
// wire set-up from the configuration, and what a failed creation leaves behind.
#include "ScopedEnvironment.h"
#include "SpeechFixture.h"

#include "aws/LanguageCodes.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

using nlohmann::json;
using namespace speechtest;

namespace {

// Checks how a pipeline is built from its create-pipeline JSON and the configuration, and what a
// failed or destroyed one leaves behind. The source, the targets and each target's language must
// have exact types, or creation throws a JSON exception. Optional members are read leniently, with
// defaults, wrapping and truncation. The configuration supplies credentials, region, endpoint and
// logging. The recognition member is merged over configured defaults and checked before any client
// is made. Each case also checks that no client stays live and no pipeline stays registered.
class Creation : public SpeechFixture {};

struct CreateCase {
    const char* what;
    json parameters;
    bool created;
    // The number of targets expected after a successful creation; unused when creation fails.
    size_t targets;
};

TEST_F(Creation, StrictMembersDecideSuccess) {
    // An empty array, null or an empty object each give no targets, and a language starting with
    // "-" is skipped. A target that is not an object, or whose language is missing or not a
    // string, fails the whole creation, even after a good target.
    const CreateCase cases[] = {
        {"empty targets", {{"source", "en-US"}, {"targets", json::array()}}, true, 0},
        {"null targets", {{"source", "en-US"}, {"targets", nullptr}}, true, 0},
        {"empty object targets", {{"source", "en-US"}, {"targets", json::object()}}, true, 0},
        {"disabled target", {{"source", "en-US"}, {"targets", {{{"language", "-de"}}}}}, true, 0},
        {"two targets", {{"source", "en-US"}, {"targets", {{{"language", "de-DE"}}, {{"language", "fr-FR"}}}}}, true, 2},
        {"no targets key", {{"source", "en-US"}}, false, 0},
        {"targets object with member", {{"source", "en-US"}, {"targets", {{"language", "de"}}}}, false, 0},
        {"targets string", {{"source", "en-US"}, {"targets", "de"}}, false, 0},
        {"targets number", {{"source", "en-US"}, {"targets", 5}}, false, 0},
        {"target without language", {{"source", "en-US"}, {"targets", {{{"idx", 3}}}}}, false, 0},
        {"target language number", {{"source", "en-US"}, {"targets", {{{"language", 3}}}}}, false, 0},
        {"target not an object", {{"source", "en-US"}, {"targets", {"de"}}}, false, 0},
        {"bad target after good one", {{"source", "en-US"}, {"targets", {{{"language", "de"}}, 7}}}, false, 0},
        {"no source", {{"targets", json::array()}}, false, 0},
        {"source number", {{"source", 5}, {"targets", json::array()}}, false, 0},
        {"not an object", json::array({1, 2}), false, 0},
        {"a string", "source", false, 0},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.created) {
            AwsServices::Pipeline* pipeline = create(c.parameters);
            EXPECT_EQ(pipeline->targets().size(), c.targets);
            // The name is "PL." followed by the source language.
            EXPECT_STREQ(pipeline->name(), "PL.en-US");
            EXPECT_EQ(AwsServices::pipelineCount(), 1u);
            destroy(pipeline);
        } else {
            // A failure here surfaces as an nlohmann JSON exception.
            EXPECT_THROW(create(c.parameters), nlohmann::json::exception);
        }
        // Nothing of a failed (or destroyed) pipeline is left: clients released, unregistered.
        EXPECT_EQ(factory->liveClients(), 0);
        EXPECT_EQ(AwsServices::pipelineCount(), 0u);
    }
}

TEST_F(Creation, OptionalMembersReadLeniently) {
    // Target idx values wrap to 16 bits: -1 becomes 65535, 70000 becomes 4464 (70000 - 65536), and
    // the pipeline's 65537 becomes 1. Numbers are truncated: type 1.9 gives 1, depth -1.5 gives
    // -1, true gives 1. A non-boolean flag keeps its default true, and a non-string cmd or voice
    // becomes empty. The "-fr" target is skipped, so two targets remain.
    AwsServices::Pipeline* pipeline = create({{"source", "en-US"},
                                              {"idx", 65537},
                                              {"wantText", "no"},
                                              {"type", 1.9},
                                              {"cmd", 5},
                                              {"brevity", 2},
                                              {"creativity", true},
                                              {"depth", -1.5},
                                              {"targets",
                                               {{{"language", "de-DE"}, {"idx", -1}, {"wantText", false}, {"wantAudio", "no"}, {"voice", "Hans"}},
                                                {{"language", "-fr"}, {"idx", 9}},
                                                {{"language", "en"}, {"idx", 70000}, {"wantAudio", false}, {"voice", 1}}}}});
    EXPECT_EQ(pipeline->source(), "en-US");
    EXPECT_EQ(pipeline->idx(), 1);
    EXPECT_TRUE(pipeline->wantText());
    EXPECT_EQ(pipeline->type(), 1);
    EXPECT_EQ(pipeline->cmd(), "");
    EXPECT_EQ(pipeline->brevity(), 2);
    EXPECT_EQ(pipeline->creativity(), 1);
    EXPECT_EQ(pipeline->depth(), -1);
    ASSERT_EQ(pipeline->targets().size(), 2u);
    const AwsServices::PipelineTarget& first = pipeline->targets()[0];
    EXPECT_EQ(first.language, "de-DE");
    EXPECT_EQ(first.idx, 65535);
    EXPECT_FALSE(first.wantText);
    EXPECT_TRUE(first.wantAudio);
    EXPECT_EQ(first.voice, "Hans");
    // Each target hands its output to the recorder's consumer.
    EXPECT_EQ(first.consumer, &OutputRecorder::consumer);
    const AwsServices::PipelineTarget& second = pipeline->targets()[1];
    EXPECT_EQ(second.language, "en");
    EXPECT_EQ(second.idx, 4464);
    EXPECT_TRUE(second.wantText);
    EXPECT_FALSE(second.wantAudio);
    EXPECT_EQ(second.voice, "");
    destroy(pipeline);
}

// No language code is long enough to cut the pipeline's name; a long unknown one is refused
// with only its start quoted.
TEST_F(Creation, ALongUnknownSourceIsQuotedCut) {
    const std::string source = std::string(32, 'x') + "TAIL";
    try {
        create({{"source", source}, {"targets", nullptr}});
        ADD_FAILURE() << "created";
    } catch (const std::invalid_argument& error) {
        // The quote closes right after the 32nd x, so TAIL appears nowhere in the quoted part.
        EXPECT_NE(std::string(error.what()).find("'" + std::string(32, 'x') + "'"), std::string::npos) << error.what();
    }
}

TEST_F(Creation, WireSetUpComesFromTheConfiguration) {
    json configuration = baseConfiguration();
    // Endpoint, CA file and session token are set in settings.aws and must reach the client
    // configuration unchanged. The access key, secret and region come from the base configuration.
    configuration["settings"]["aws"]["endpointOverride"] = "http://127.0.0.1:4566";
    configuration["settings"]["aws"]["caFile"] = "/etc/vqx/ca.pem";
    configuration["settings"]["aws"]["authentication"]["sessionToken"] = "token-1";
    reconfigure(configuration);
    AwsServices::Pipeline* pipeline = create({{"source", "en-US"}, {"targets", nullptr}});
    EXPECT_EQ(factory->lastCredentials().accessKeyId, "AKIDTEST");
    EXPECT_EQ(factory->lastCredentials().secretKey, "secret-test");
    EXPECT_EQ(factory->lastCredentials().sessionToken, "token-1");
    EXPECT_EQ(factory->lastConfiguration().region, "eu-west-1");
    EXPECT_EQ(factory->lastConfiguration().endpointOverride, "http://127.0.0.1:4566");
    EXPECT_EQ(factory->lastConfiguration().caFile, "/etc/vqx/ca.pem");
    EXPECT_EQ(log.count(ILogger::kInfo, "setupAws using aws credentials from configuration file"), 1u);
    // The very first log line of the creation is already tagged with the pipeline's name.
    EXPECT_EQ(log.entries().front().tag, "PL.en-US");
    destroy(pipeline);
}

TEST_F(Creation, LoggingLevelIsReadLeniently) {
    // 5 stays 5, true gives 1 and 4.7 truncates to 4, while a string or null gives 0. Without a
    // logging section the level is also 0.
    const std::pair<json, int> cases[] = {{5, 5}, {true, 1}, {4.7, 4}, {"3", 0}, {nullptr, 0}};
    for (const auto& [level, expected] : cases) {
        json configuration = baseConfiguration();
        configuration["settings"]["aws"]["logging"]["level"] = level;
        reconfigure(configuration);
        AwsServices::Pipeline* pipeline = create({{"source", "en-US"}, {"targets", nullptr}});
        EXPECT_EQ(pipeline->_sdkOptions->logLevel, expected) << level.dump();
        destroy(pipeline);
    }
    json configuration = baseConfiguration();
    configuration["settings"]["aws"].erase("logging");
    reconfigure(configuration);
    AwsServices::Pipeline* pipeline = create({{"source", "en-US"}, {"targets", nullptr}});
    EXPECT_EQ(pipeline->_sdkOptions->logLevel, 0);
    destroy(pipeline);
}

TEST_F(Creation, ChainProviderIsSharedByEveryPipelineAndNamedInTheInfoLine) {
    // Credentials and region come from the environment, with instance metadata turned off.
    ScopedEnvironment env({{"AWS_ACCESS_KEY_ID", "AKIDFROMENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret-key"},
                           {"AWS_SESSION_TOKEN", "env-session-token"}, {"AWS_REGION", "eu-central-1"},
                           {"AWS_EC2_METADATA_DISABLED", "true"}});
    json configuration = baseConfiguration();
    configuration["settings"]["aws"]["authentication"] = {{"provider", "chain"}};
    reconfigure(configuration);
    AwsServices::Pipeline* first = create({{"source", "en-US"}, {"targets", nullptr}});
    // The second pipeline's clients must get the very same source object as the first's.
    std::shared_ptr<awswire::CredentialsSource> source = factory->lastConfiguration().credentialsSource;
    ASSERT_TRUE(source);
    AwsServices::Pipeline* second = create({{"source", "de-DE"}, {"targets", nullptr}});
    EXPECT_EQ(factory->lastConfiguration().credentialsSource, source);
    EXPECT_EQ(factory->lastConfiguration().region, "eu-central-1");
    EXPECT_EQ(factory->lastCredentials().secretKey, "");  // the clients sign with the source's
    awswire::Credentials current;
    std::string error;
    // Asking the source resolves the environment's key and session token.
    ASSERT_TRUE(source->current(current, error));
    EXPECT_EQ(current.accessKeyId, "AKIDFROMENV");
    EXPECT_EQ(current.sessionToken, "env-session-token");
    // One info line per creation, so two, and none naming the configuration file.
    EXPECT_EQ(log.count(ILogger::kInfo, "setupAws using aws credentials from environment"), 2u);
    EXPECT_FALSE(log.has(ILogger::kInfo, "setupAws using aws credentials from configuration file"));
    destroy(first);
    destroy(second);
}

TEST_F(Creation, ChainWithoutCredentialsOrWithAnUnknownProviderFailsTheCreation) {
    // Every place the chain looks is emptied or pointed at a missing file, so the chain finds no
    // credentials.
    ScopedEnvironment env({{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_PROFILE", "none"},
                           {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}, {"AWS_CONFIG_FILE", "/nonexistent"},
                           {"AWS_WEB_IDENTITY_TOKEN_FILE", ""}, {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", ""},
                           {"AWS_CONTAINER_CREDENTIALS_FULL_URI", ""}, {"AWS_EC2_METADATA_DISABLED", "true"}});
    json configuration = baseConfiguration();
    configuration["settings"]["aws"]["authentication"]["provider"] = "chain";
    reconfigure(configuration);
    EXPECT_ANY_THROW(create({{"source", "en-US"}, {"targets", nullptr}}));
    const std::vector<std::string> errors = log.texts(ILogger::kError);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& t) { return t.find("no aws credentials found") != std::string::npos; }));
    // No log line of any level may contain the configured secret.
    for (const auto& line : log.entries()) EXPECT_EQ(line.text.find("secret-test"), std::string::npos) << line.text;
    // "Chain" with a capital letter is not a known provider and also fails the creation, with
    // nothing left behind.
    configuration["settings"]["aws"]["authentication"]["provider"] = "Chain";
    reconfigure(configuration);
    EXPECT_ANY_THROW(create({{"source", "en-US"}, {"targets", nullptr}}));
    EXPECT_EQ(AwsServices::pipelineCount(), 0u);
    EXPECT_EQ(factory->liveClients(), 0);
}

TEST_F(Creation, MissingCredentialsFailAfterTheInfoLine) {
    // Removing any one of accessKey, secretKey or region throws after the info line is written,
    // and no client stays live.
    const char* keys[] = {"accessKey", "secretKey", "region"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        log.clear();
        json configuration = baseConfiguration();
        configuration["settings"]["aws"]["authentication"].erase(key);
        reconfigure(configuration);
        EXPECT_THROW(create({{"source", "en-US"}, {"targets", nullptr}}), nlohmann::json::exception);
        EXPECT_TRUE(log.has(ILogger::kInfo, "setupAws using aws credentials from configuration file"));
        EXPECT_EQ(factory->liveClients(), 0);
    }
    json configuration = baseConfiguration();
    // A region of the wrong type also throws.
    configuration["settings"]["aws"]["authentication"]["region"] = 1;
    reconfigure(configuration);
    EXPECT_THROW(create({{"source", "en-US"}, {"targets", nullptr}}), nlohmann::json::exception);
    reconfigure(json());  // as before initialize: null copy
    EXPECT_THROW(create({{"source", "en-US"}, {"targets", nullptr}}), nlohmann::json::exception);
    EXPECT_EQ(AwsServices::pipelineCount(), 0u);
}

TEST_F(Creation, ShutdownStopsAndReleasesStartedPipelines) {
    // Two started pipelines; only the first gets audio, which opens its call.
    AwsServices::Pipeline* first = startPrepared({{"source", "en-US"}, {"targets", nullptr}});
    startPrepared({{"source", "de-DE"}, {"targets", nullptr}});
    push(first, std::string(320, 'a'));
    std::shared_ptr<FakeCall> call = factory->transcribe(0)->call(0);
    ASSERT_NE(call, nullptr);
    AwsServices::shutdown();  // the pipelines are still streaming here
    loop.settle();            // where the streams end and the pipelines are deleted
    EXPECT_EQ(AwsServices::pipelineCount(), 0u);
    EXPECT_EQ(factory->liveClients(), 0);
    // The open call's audio stream has been ended.
    EXPECT_TRUE(call->stream.eof());
}

TEST_F(Creation, RequestCarriesLanguageRateAndEncoding) {
    AwsServices::Pipeline* pipeline = startPrepared({{"source", "de-DE"}, {"targets", nullptr}});
    // The first audio opens the call, so its request can be read.
    push(pipeline, std::string(2, 'a'));
    std::shared_ptr<FakeCall> call = factory->transcribe(0)->call(0);
    ASSERT_NE(call, nullptr);
    // The language code is Transcribe's for "de-DE", and rate and encoding are fixed at 8000 Hz
    // pcm.
    EXPECT_EQ(call->request.languageCode, awswire::transcribeLanguageCodeForName("de-DE"));
    EXPECT_EQ(call->request.mediaSampleRateHertz, 8000);
    EXPECT_EQ(call->request.mediaEncoding, "pcm");
    destroy(pipeline);

    // A language Transcribe has no code for is refused at creation, saying which: no call is
    // ever made with the not-set code (an empty language-code header).
    for (const char* source : {"xx-XX", "", "en-us", "english"}) {
        SCOPED_TRACE(source);
        try {
            create({{"source", source}, {"targets", nullptr}});
            ADD_FAILURE() << "created";
        } catch (const std::invalid_argument& error) {
            // The message names the refused source exactly as given.
            EXPECT_NE(std::string(error.what()).find("unknown source language '" + std::string(source) + "'"),
                      std::string::npos)
                << error.what();
        }
        // The only client made in this test was at index 0, so index 1 stays empty.
        EXPECT_EQ(factory->transcribe(1), nullptr) << "no client was made for it";
        EXPECT_EQ(factory->liveClients(), 0);
    }
}

// The recognition member over the configuration's defaults, key by key, and the streaming
// request each combination gives.
TEST_F(Creation, RecognitionOptionsShapeTheRequest) {
    json configuration = baseConfiguration();
    // Configured defaults: high stability and speaker labels on.
    configuration["settings"]["aws"]["transcribe"]["recognition"] = {{"stability", "high"}, {"speakerLabels", true}};
    reconfigure(configuration);
    struct Row {
        const char* what;
        json recognition;
        std::function<void(const awswire::StartStreamTranscriptionRequest&)> check;
    };
    // A row's key overrides the default for that key only, and a null value removes the default,
    // leaving stability empty. With "languages", single vocabulary and filter names move to the
    // plural fields. multipleLanguages switches to multi-language identification. personalData
    // "redact" or "identify" sets the redaction or the identification type to PII, and the types
    // are joined with commas.
    const Row rows[] = {
        {"defaults only", nullptr,
         [](const auto& r) {
             EXPECT_EQ(r.partialResultsStability, "high");
             EXPECT_TRUE(r.showSpeakerLabel);
             EXPECT_FALSE(r.identifyLanguage);
         }},
        {"request wins key by key", {{"stability", "low"}, {"speakerLabels", false}, {"vocabulary", "products"}},
         [](const auto& r) {
             EXPECT_EQ(r.partialResultsStability, "low");
             EXPECT_FALSE(r.showSpeakerLabel);
             EXPECT_EQ(r.vocabularyName, "products");
             EXPECT_EQ(r.vocabularyNames, "");
         }},
        {"null takes a default back", {{"stability", nullptr}},
         [](const auto& r) { EXPECT_EQ(r.partialResultsStability, ""); }},
        {"filter, model and redaction",
         {{"vocabularyFilter", "rude"}, {"vocabularyFilterMethod", "remove"}, {"languageModel", "calls"},
          {"personalData", "redact"}, {"personalDataTypes", {"NAME", "SSN"}}},
         [](const auto& r) {
             EXPECT_EQ(r.vocabularyFilterName, "rude");
             EXPECT_EQ(r.vocabularyFilterMethod, "remove");
             EXPECT_EQ(r.languageModelName, "calls");
             EXPECT_EQ(r.contentRedactionType, "PII");
             EXPECT_EQ(r.contentIdentificationType, "");
             EXPECT_EQ(r.piiEntityTypes, "NAME,SSN");
         }},
        {"single-language identification with lists",
         {{"languages", {"en-US", "de-DE"}}, {"preferredLanguage", "de-DE"}, {"vocabulary", "products"},
          {"vocabularyFilter", "rude"}, {"personalData", "identify"}},
         [](const auto& r) {
             EXPECT_TRUE(r.identifyLanguage);
             EXPECT_FALSE(r.identifyMultipleLanguages);
             EXPECT_EQ(r.languageOptions, "en-US,de-DE");
             EXPECT_EQ(r.preferredLanguage, "de-DE");
             EXPECT_EQ(r.vocabularyName, "");
             EXPECT_EQ(r.vocabularyNames, "products");
             EXPECT_EQ(r.vocabularyFilterNames, "rude");
             EXPECT_EQ(r.contentIdentificationType, "PII");
         }},
        {"multi-language identification", {{"languages", {"en-US", "fr-FR", "de-DE"}}, {"multipleLanguages", true}},
         [](const auto& r) {
             EXPECT_FALSE(r.identifyLanguage);
             EXPECT_TRUE(r.identifyMultipleLanguages);
             EXPECT_EQ(r.languageOptions, "en-US,fr-FR,de-DE");
         }},
    };
    // Counts the Transcribe clients made, one per row, so each row reads its own.
    size_t made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        json parameters = {{"source", "en-US"}, {"targets", nullptr}};
        // A null row sends no recognition member at all, leaving only the configured defaults.
        if (!row.recognition.is_null()) parameters["recognition"] = row.recognition;
        AwsServices::Pipeline* pipeline = startPrepared(parameters);
        push(pipeline, std::string(2, 'a'));
        std::shared_ptr<FakeCall> call = factory->transcribe(made++)->call(0);
        ASSERT_NE(call, nullptr);
        row.check(call->request);
        destroy(pipeline);
    }
}

// What the service would refuse is refused at creation with the key and the reason, before
// any client is made.
TEST_F(Creation, RecognitionTheServiceWouldRefuseFailsTheCreation) {
    struct Row {
        json recognition;
        const char* reason;
        // Only the personal-data row overrides this, with ja-JP.
        const char* source = "en-US";
    };
    // Each row breaks one rule, and the exception message must contain the row's reason text.
    const Row rows[] = {
        {"fast", "recognition: expected an object"},
        {{{"stability", "max"}}, "recognition.stability: must be"},
        {{{"stability", 2}}, "recognition.stability: expected a string"},
        {{{"vocabulary", "my vocabulary"}}, "recognition.vocabulary: not a name"},
        {{{"vocabulary", ""}}, "recognition.vocabulary: empty"},
        {{{"vocabularyFilter", "rude"}, {"vocabularyFilterMethod", "blank"}}, "recognition.vocabularyFilterMethod: must be"},
        {{{"vocabularyFilterMethod", "mask"}}, "recognition.vocabularyFilterMethod: needs a vocabularyFilter"},
        {{{"languages", {"en-US"}}}, "at least two languages"},
        {{{"languages", "en-US,de-DE"}}, "recognition.languages: expected an array of strings"},
        {{{"languages", {"en-US", "en-GB"}}}, "one dialect per language"},
        {{{"languages", {"en-US", "xx-XX"}}}, "'xx-XX' is not a Transcribe Streaming language code"},
        {{{"languages", {"en-US", "de-DE"}}, {"languageModel", "calls"}}, "cannot be combined with a custom language model"},
        {{{"languages", {"en-US", "de-DE"}}, {"personalData", "redact"}}, "cannot be combined with redaction"},
        {{{"languages", {"en-US", "de-DE"}}, {"preferredLanguage", "fr-FR"}}, "must be one of the languages"},
        {{{"languages", {"en-US", "de-DE"}}, {"multipleLanguages", true}, {"preferredLanguage", "en-US"}},
         "not multipleLanguages"},
        {{{"preferredLanguage", "en-US"}}, "needs languages"},
        {{{"multipleLanguages", true}}, "needs languages"},
        {{{"personalData", "hide"}}, "recognition.personalData: must be"},
        {{{"personalDataTypes", {"NAME"}}}, "needs personalData"},
        {{{"personalData", "redact"}, {"personalDataTypes", {"SHOE_SIZE"}}}, "'SHOE_SIZE' is not one of"},
        {{{"personalData", "identify"}}, "recognition.personalData: not available for ja-JP", "ja-JP"},
        {{{"speakerLabels", "yes"}}, "recognition.speakerLabels: expected true or false"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.recognition.dump());
        try {
            create({{"source", row.source}, {"targets", nullptr}, {"recognition", row.recognition}});
            ADD_FAILURE() << "created";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(row.reason), std::string::npos) << error.what();
        }
        // transcribe(0) being null shows that no client was made at all for any row.
        EXPECT_EQ(factory->transcribe(0), nullptr) << "no client was made";
        EXPECT_EQ(AwsServices::pipelineCount(), 0u);
    }
}

}  // namespace
