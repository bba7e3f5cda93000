// Pure rules of the speech services: the lenient readers of optional members, the exact
// bytes of the result messages and the shell quoting of companion arguments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "speech/CompanionReply.h"
#include "speech/ReadingRules.h"
#include "speech/ReplyStep.h"
#include "speech/ResultMessages.h"

using nlohmann::json;

namespace {

// Each case pairs one JSON value with what readInt and readIndex should return for it; the index
// wraps modulo 65536, so 70000 gives 70000 − 65536 = 4464, 65537 gives 1 and -1 gives 65535.
struct IntCase {
    json value;
    int32_t asInt;
    uint16_t asIndex;
};

TEST(ReadingRules, IntegerAndIndexConversions) {
    // Fractions truncate toward zero, so -2.7 gives -2 and then 65534 as an index; booleans count
    // as 1 or 0; 5000000000 keeps its low 32 bits, 705032704, whose low 16 bits give 61952;
    // strings, null, arrays and objects give 0.
    const IntCase cases[] = {
        {7, 7, 7},
        {-1, -1, 65535},
        {70000, 70000, 4464},
        {65537, 65537, 1},
        {1.9, 1, 1},
        {-2.7, -2, 65534},
        {true, 1, 1},
        {false, 0, 0},
        {5000000000LL, 705032704, 61952},   // low 32 bits
        {18446744073709551615ULL, -1, 65535},
        {1e300, 0, 0},                      // no integer value: the default
        {"3", 0, 0},
        {nullptr, 0, 0},
        {json::array({1}), 0, 0},
        {json::object(), 0, 0},
    };
    for (const IntCase& c : cases) {
        // Putting each value under the member "n" sends every case through the same member lookup.
        const json object = {{"n", c.value}};
        EXPECT_EQ(AwsServices::readInt(object, "n"), c.asInt) << c.value.dump();
        EXPECT_EQ(AwsServices::readIndex(object, "n"), c.asIndex) << c.value.dump();
    }
    // A missing member and a container that is not an object both give the default 0 instead of
    // throwing.
    EXPECT_EQ(AwsServices::readInt(json::object(), "n"), 0);
    EXPECT_EQ(AwsServices::readInt(json::array({1}), "n"), 0);  // container not an object
}

TEST(ReadingRules, FlagsAndTexts) {
    const json object = {{"t", true}, {"f", false}, {"s", "yes"}, {"n", 0}, {"z", nullptr}};
    // Only a real boolean decides readFlag; a wrong type, a missing member or a container that is
    // not an object all read as the default, true.
    EXPECT_TRUE(AwsServices::readFlag(object, "t"));
    EXPECT_FALSE(AwsServices::readFlag(object, "f"));
    EXPECT_TRUE(AwsServices::readFlag(object, "s"));  // wrong type: the default
    EXPECT_TRUE(AwsServices::readFlag(object, "n"));
    EXPECT_TRUE(AwsServices::readFlag(object, "missing"));
    EXPECT_TRUE(AwsServices::readFlag(json("str"), "t"));
    // readText returns the member only when it is a string; a number, null or a container that is
    // not an object gives the empty string.
    EXPECT_EQ(AwsServices::readText(object, "s"), "yes");
    EXPECT_EQ(AwsServices::readText(object, "n"), "");
    EXPECT_EQ(AwsServices::readText(object, "z"), "");
    EXPECT_EQ(AwsServices::readText(json(3), "s"), "");
}

TEST(ReadingRules, FindMemberFollowsObjectsOnly) {
    const json root = {{"a", {{"b", {{"c", 1}}}}}, {"x", json::array({1})}};
    // findMember goes down one key per level and gives a pointer to the member, or null as soon as
    // a key is missing or a step lands on something other than an object, so an array is never
    // indexed by "0".
    ASSERT_NE(AwsServices::findMember(root, {"a", "b", "c"}), nullptr);
    EXPECT_EQ(*AwsServices::findMember(root, {"a", "b", "c"}), 1);
    EXPECT_EQ(AwsServices::findMember(root, {"a", "missing"}), nullptr);
    EXPECT_EQ(AwsServices::findMember(root, {"x", "0"}), nullptr);
    EXPECT_EQ(AwsServices::findMember(json(), {"a"}), nullptr);
}

// Exact strings fix the member order, alphabetical at every level, and the compact form with no
// spaces; the text's leading space is kept as it is.
TEST(ResultMessages, ExactBytes) {
    EXPECT_EQ(AwsServices::transcriptionMessage(" hello", "final", "en-US"),
              R"({"subtype":"transcription","text":" hello","transcription":{"languageCode":"en-US","processor":"aws","stage":"final"},"type":"text"})");
    EXPECT_EQ(AwsServices::transcriptionMessage("", "inProgress", "en-US"),
              R"({"subtype":"transcription","text":"","transcription":{"languageCode":"en-US","processor":"aws","stage":"inProgress"},"type":"text"})");
    EXPECT_EQ(AwsServices::captionMessage("Hallo", "de-DE"),
              R"({"caption":{"languageCode":"de-DE","processor":"aws"},"subtype":"caption","text":"Hallo","type":"text"})");
}

TEST(ResultMessages, UnicodeUnescapedAndControlCharactersEscaped) {
    // Non-ASCII bytes pass through unescaped, while the quotes, the newline and the backslash are
    // escaped.
    EXPECT_EQ(AwsServices::captionMessage("gr\xC3\xBC\xC3\x9F \"q\"\n\\", "de-DE"),
              "{\"caption\":{\"languageCode\":\"de-DE\",\"processor\":\"aws\"},\"subtype\":\"caption\",\"text\":"
              "\"gr\xC3\xBC\xC3\x9F \\\"q\\\"\\n\\\\\",\"type\":\"text\"}");
}

TEST(ResultMessages, InvalidUtf8IsReplacedNotThrown) {
    std::string message;
    // Invalid UTF-8 in the text or in the language code must not throw; the stray byte is replaced
    // and the text around it stays.
    ASSERT_NO_THROW(message = AwsServices::transcriptionMessage(" a\xFF" "b", "final", "en-US"));
    EXPECT_NE(message.find(" a\xEF\xBF\xBD" "b"), std::string::npos);
    ASSERT_NO_THROW(message = AwsServices::captionMessage("x", "de\xC3"));
    EXPECT_NE(message.find("de\xEF\xBF\xBD"), std::string::npos);
}

TEST(ShellQuote, EveryCharacterLiteral) {
    // Each text is wrapped in single quotes, and each inner single quote becomes a closing quote,
    // an escaped quote and a reopening quote, so $, backticks and backslashes stay literal; a NUL
    // byte is dropped, giving 'ab'.
    const std::pair<std::string, std::string> cases[] = {
        {" hello", "' hello'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"$HOME `id` \\n \"x\"", "'$HOME `id` \\n \"x\"'"},
        {std::string("a\0b", 3), "'ab'"},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(AwsServices::shellQuote(text), quoted) << text;
    }
}

TEST(CompanionReply, OnlyAnObjectWithAStringResponseIsAReply) {
    struct Case {
        const char* output;
        std::optional<std::string> reply;
    };
    // A reply needs exactly one JSON object whose "response" is a string, even an empty one, and
    // whitespace around it is allowed; a bare string, an array, another member, a number, two
    // objects in a row and blank output are all refused.
    const Case cases[] = {
        {R"({"response":"bonjour","extra":[1,2]})", "bonjour"},
        {" {\"response\":\"\"}\n", ""},
        {R"("response")", std::nullopt},
        {R"(["response"])", std::nullopt},
        {R"({"answer":"x"})", std::nullopt},
        {R"({"response":5})", std::nullopt},
        {R"({"response":"a"} {"response":"b"})", std::nullopt},
        {"", std::nullopt},
        {" \n\t", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(AwsServices::parseCompanionReply(c.output, error), c.reply) << c.output;
        // The error text is filled exactly when no reply comes back, so a case never has both or
        // neither.
        EXPECT_EQ(error.empty(), c.reply.has_value()) << c.output;
    }
}

}  // namespace
