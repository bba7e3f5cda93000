// The configuration loader: which files load, and what the keys read as after loading.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "proxy/Configuration.h"

namespace {

using namespace std::string_literals;

class ConfigFiles : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "vqxconfigXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        directory_ = pattern;
    }
    void TearDown() override {
        std::remove(path_.c_str());
        rmdir(directory_.c_str());
    }
    const char* write(const std::string& content) {
        path_ = directory_ + "/settings.json";
        FILE* file = std::fopen(path_.c_str(), "wb");
        if (file == nullptr) return nullptr;
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        return path_.c_str();
    }
    std::string directory_;
    std::string path_;
};

std::string withRunSecs(const std::string& value) {
    return R"({"settings":{"general":{"maxRunSecs":)" + value + R"(},"networking":{"listenPort":9000}}})";
}

struct LoadCase {
    const char* name;
    std::string content;
    bool loads;
    std::optional<int32_t> maxRunSecs;  // expected when it loads; nullopt: the lookup fails
};

TEST_F(ConfigFiles, StrictParsingAndMaxRunSecsConversion) {
    const LoadCase cases[] = {
        {"plain", withRunSecs("5"), true, 5},
        {"line comment", withRunSecs("5") + " // note", false, {}},
        {"block comment", "/* c */" + withRunSecs("5"), false, {}},
        {"trailing comma", R"({"settings":{"general":{"maxRunSecs":5,}}})", false, {}},
        {"text after value", withRunSecs("5") + " x", false, {}},
        {"second value", withRunSecs("5") + "{}", false, {}},
        {"white space after value", withRunSecs("5") + " \n\t\r ", true, 5},
        {"NUL cut after a complete value", withRunSecs("6") + "\0garbage{"s, true, 6},
        {"NUL cut inside the value", R"({"settings":)" + "\0{}}"s, false, {}},
        {"byte-order mark", "\xEF\xBB\xBF" + withRunSecs("3"), true, 3},
        {"byte-order mark after blanks", " \xEF\xBB\xBF" + withRunSecs("3"), false, {}},
        {"array root", "[1,2]", true, {}},
        {"number root", "42", true, {}},
        {"null root", "null", true, {}},
        {"duplicate key keeps the last",
         R"({"settings":{"general":{"maxRunSecs":1,"maxRunSecs":7}}})", true, 7},
        {"float truncated", withRunSecs("2.9"), true, 2},
        {"negative float toward zero", withRunSecs("-2.9"), true, -2},
        {"exponent", withRunSecs("1.5e1"), true, 15},
        {"true", withRunSecs("true"), true, 1},
        {"false", withRunSecs("false"), true, 0},
        {"string", withRunSecs(R"("2")"), true, {}},
        {"null", withRunSecs("null"), true, {}},
        {"object", withRunSecs("{}"), true, {}},
        {"array", withRunSecs("[2]"), true, {}},
        {"float beyond 64 bits", withRunSecs("1e300"), true, {}},
        {"integer narrowed to 32 bits", withRunSecs("4294967297"), true, 1},
        {"unsigned beyond int64", withRunSecs("18446744073709551615"), true, -1},
        {"general not an object", R"({"settings":{"general":5}})", true, {}},
        {"key missing", R"({"settings":{"general":{}}})", true, {}},
        {"leading zero", withRunSecs("05"), false, {}},
        {"invalid UTF-8 in a string", R"({"a":")" + "\xff"s + R"("})", false, {}},
        {"empty file", "", false, {}},
        {"blanks only", "  \n", false, {}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json document;
        ASSERT_EQ(c.loads, loadConfiguration(write(c.content), document));
        if (!c.loads) {
            EXPECT_TRUE(document.is_null()) << "a failed load leaves the document untouched";
            continue;
        }
        int32_t runSecs = -12345;
        EXPECT_EQ(c.maxRunSecs.has_value(), lookupInt32(document, "settings.general.maxRunSecs", runSecs));
        EXPECT_EQ(c.maxRunSecs.value_or(-12345), runSecs);
    }
}

TEST_F(ConfigFiles, ListenPortKeepsTheLowSixteenBits) {
    const std::pair<const char*, std::optional<uint16_t>> cases[] = {
        {"8080", 8080}, {"70000", 4464}, {"65535.9", 65535}, {"-1", 65535}, {"true", 1}, {R"("80")", {}},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        nlohmann::json document;
        ASSERT_TRUE(loadConfiguration(write(R"({"settings":{"networking":{"listenPort":)" + std::string(value) + "}}}"),
                                      document));
        uint16_t port = 1;
        EXPECT_EQ(expected.has_value(), lookupUint16(document, "settings.networking.listenPort", port));
        EXPECT_EQ(expected.value_or(1), port);
    }
}

TEST_F(ConfigFiles, UnreadablePathsFailAndLeaveTheDocumentAlone) {
    nlohmann::json document = {{"kept", true}};
    EXPECT_FALSE(loadConfiguration((directory_ + "/missing.json").c_str(), document));
    EXPECT_FALSE(loadConfiguration(directory_.c_str(), document));  // a directory has no text
    EXPECT_FALSE(loadConfiguration(nullptr, document));
    EXPECT_EQ((nlohmann::json{{"kept", true}}), document);
}

TEST(ConfigLookup, StringsAndNestedPaths) {
    nlohmann::json document;
    ASSERT_TRUE(parseConfigurationText(R"({"settings":{"aws":{"authentication":{"region":"eu-west-1","accessKey":7},
        "synthesis":{"mapping":[{"from":"en-GB","to":"en-US"}]}},"extra":{"ignored":[1]}}})",
                                       document));
    std::string region;
    EXPECT_TRUE(lookupString(document, "settings.aws.authentication.region", region));
    EXPECT_EQ("eu-west-1", region);

    std::string untouched = "same";
    EXPECT_FALSE(lookupString(document, "settings.aws.authentication.accessKey", untouched));
    EXPECT_FALSE(lookupString(document, "settings.aws.authentication.secretKey", untouched));
    EXPECT_FALSE(lookupString(document, "settings.aws.authentication.region.x", untouched));
    EXPECT_EQ("same", untouched);

    const nlohmann::json* mapping = lookupValue(document, "settings.aws.synthesis.mapping");
    ASSERT_NE(nullptr, mapping);
    EXPECT_TRUE(mapping->is_array());
    EXPECT_EQ(nullptr, lookupValue(document, "settings.aws.synthesis.mapping.from"));
    EXPECT_EQ(nullptr, lookupValue(document, "settings..aws"));

    int64_t level = 99;
    EXPECT_FALSE(lookupInt64(document, "settings.aws.logging.level", level));
    EXPECT_EQ(99, level);
}

}  // namespace
