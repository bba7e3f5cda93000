// The configuration loader: which files load, what the keys read as after loading, and the
// checker's reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/ClientAddresses.h"
#include "proxy/Configuration.h"

namespace {

using namespace std::string_literals;

// Gives each test its own temporary directory, holding at most one settings file at a time.
// write() replaces that file's content on each call. TearDown removes the file and then the
// directory, which rmdir removes only when it is empty.
class ConfigFiles : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "vqxconfigXXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's
        // path.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        directory_ = pattern;
    }
    void TearDown() override {
        std::remove(path_.c_str());
        rmdir(directory_.c_str());
    }
    // Writes the bytes exactly as given, in binary mode and by size, so embedded NULs and a
    // byte-order mark reach the file. Returns nullptr if the file cannot be opened, and otherwise
    // a pointer into path_ that is valid until the next write().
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

// The value is spliced in as raw JSON text, so a case can give a number, a literal, a string or
// even invalid text such as 05.
std::string withRunSecs(const std::string& value) {
    return R"({"settings":{"general":{"maxRunSecs":)" + value + R"(},"networking":{"listenPort":9000}}})";
}

struct LoadCase {
    const char* name;
    std::string content;
    bool loads;
    std::optional<int32_t> maxRunSecs;  // expected when it loads; nullopt: the lookup fails
};

// Loading is strict JSON. Comments, trailing commas, leading zeros, text or a second value after
// the document, and any NUL all fail. Trailing white space passes, and a byte-order mark passes
// only at the very start. Non-object roots load, but the lookup then fails. The lookup truncates
// 2.9 and -2.9 toward zero and reads booleans as 1 and 0. It keeps 1 from 4294967297, which is
// 2^32 + 1, and turns 2^64 - 1 into -1. It fails on 1e300, strings, null, objects and arrays.
TEST_F(ConfigFiles, StrictParsingAndMaxRunSecsConversion) {
    const LoadCase cases[] = {
        {"plain", withRunSecs("5"), true, 5},
        {"line comment", withRunSecs("5") + " // note", false, {}},
        {"block comment", "/* c */" + withRunSecs("5"), false, {}},
        {"trailing comma", R"({"settings":{"general":{"maxRunSecs":5,}}})", false, {}},
        {"text after value", withRunSecs("5") + " x", false, {}},
        {"second value", withRunSecs("5") + "{}", false, {}},
        {"white space after value", withRunSecs("5") + " \n\t\r ", true, 5},
        {"NUL after a complete value", withRunSecs("6") + "\0garbage{"s, false, {}},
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
        // -12345 is a sentinel: a failed lookup must leave runSecs unchanged, which value_or
        // compares against.
        int32_t runSecs = -12345;
        EXPECT_EQ(c.maxRunSecs.has_value(), lookupInt32(document, "settings.general.maxRunSecs", runSecs));
        EXPECT_EQ(c.maxRunSecs.value_or(-12345), runSecs);
    }
}

// Only the low 16 bits are kept: 70000 - 65536 = 4464 and -1 becomes 65535. 65535.9 is truncated
// first and true reads as 1. A string fails and leaves the sentinel 1.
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

// The document starts non-null, so the final comparison shows that each failed load, including one
// with a null path, leaves it as it was.
TEST_F(ConfigFiles, UnreadablePathsFailAndLeaveTheDocumentAlone) {
    nlohmann::json document = {{"kept", true}};
    EXPECT_FALSE(loadConfiguration((directory_ + "/missing.json").c_str(), document));
    EXPECT_FALSE(loadConfiguration(directory_.c_str(), document));  // a directory has no text
    EXPECT_FALSE(loadConfiguration(nullptr, document));
    EXPECT_EQ((nlohmann::json{{"kept", true}}), document);
}

TEST_F(ConfigFiles, OnlyRegularFilesWithoutNulBytesAreRead) {
    // A FIFO with no writer must be refused at once, not block start-up.
    const std::string fifo = directory_ + "/fifo.json";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The read runs on another thread, so a blocking read shows up as a timeout instead of hanging
    // the test.
    auto reading = std::async(std::launch::async, [&] {
        std::string text, problem;
        return std::make_pair(readConfigurationFile(fifo.c_str(), text, &problem), problem);
    });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Opening the write end lets a reader blocked on the FIFO return. Without it, the get()
        // below and the future's destructor would wait forever.
        close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // release the blocked reader
        ADD_FAILURE() << "reading a FIFO blocked";
    }
    const auto [fifoRead, fifoProblem] = reading.get();
    // The FIFO is removed here because TearDown removes only path_, and rmdir fails on a directory
    // that is not empty.
    unlink(fifo.c_str());
    EXPECT_FALSE(fifoRead);
    EXPECT_EQ("not a regular file", fifoProblem);

    struct Case {
        const char* path;
        const char* problem;
    } cases[] = {
        {"/dev/null", "not a regular file"},
        {directory_.c_str(), "not a regular file"},
        {write("{}\n {\0}"s), "holds a NUL byte at line 2, column 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // text starts non-empty to show that a refused read leaves it untouched.
        std::string text = "untouched", problem;
        EXPECT_FALSE(readConfigurationFile(c.path, text, &problem));
        EXPECT_EQ(c.problem, problem);
        EXPECT_EQ("untouched", text);
        nlohmann::json document;
        EXPECT_FALSE(loadConfiguration(c.path, document));
    }
    std::string text, problem;
    EXPECT_FALSE(readConfigurationFile((directory_ + "/missing.json").c_str(), text, &problem));
    // The message for a failed open carries the system's error text after "cannot open: ".
    EXPECT_EQ("cannot open: No such file or directory", problem);
}

// Builds depth opening tokens, the inner value, then depth closing tokens. The reserve keeps even
// the million-level cases to one allocation.
std::string nested(size_t depth, const std::string& open, const std::string& close, const std::string& inner = "1") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Parsing must accept exactly kMaxConfigurationDepth levels and refuse one more. For a million
// levels, closed or not, it must return false rather than run out of stack.
TEST(ConfigDepth, NestingIsBoundedWithoutExhaustingTheStack) {
    const struct {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"arrays at the bound", nested(kMaxConfigurationDepth, "[", "]"), true},
        {"objects at the bound", nested(kMaxConfigurationDepth, "{\"a\":", "}"), true},
        {"one array too deep", nested(kMaxConfigurationDepth + 1, "[", "]"), false},
        {"a million arrays", nested(1000000, "[", "]"), false},
        {"a million objects", nested(1000000, "{\"a\":", "}"), false},
        {"a million unclosed arrays", std::string(1000000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json document;
        EXPECT_EQ(c.parses, parseConfigurationText(c.text, document));
        if (c.parses) {
            const nlohmann::json copy = document;  // the copy recurses once per level
            EXPECT_EQ(copy, document);
        }
    }
}

// readStartupSettings is stricter than the lookups. maxRunSecs may be a number up to 4294967 or a
// boolean: 4294967 * 1000 = 4294967000 still fits in 32 unsigned bits, while 4294968 * 1000 does
// not. listenPort must be a whole number within 16 bits, so 65535.0 passes but 9595.5, 70000 and
// true fail. reusePort must be a boolean.
TEST(ConfigStartup, TheDaemonsKeysAndTheirLimits) {
    const struct {
        const char* members;  // inside "settings"
        const char* badKey;   // null: accepted
        uint32_t maxRunSecs;
        uint16_t port;
        bool reusePort;
    } cases[] = {
        {R"("general":{"maxRunSecs":0},"networking":{"listenPort":9})", nullptr, 0, 9, false},
        {R"("general":{"maxRunSecs":4294967},"networking":{"listenPort":65535.0})", nullptr, 4294967, 65535, false},
        {R"("general":{"maxRunSecs":2.9},"networking":{"listenPort":9,"reusePort":true})", nullptr, 2, 9, true},
        {R"("general":{"maxRunSecs":true},"networking":{"listenPort":9,"reusePort":false})", nullptr, 1, 9, false},
        // Longer than the millisecond timer holds: these used to wrap into a short run.
        {R"("general":{"maxRunSecs":4294968},"networking":{"listenPort":9})", "settings.general.maxRunSecs", 0, 0, false},
        {R"("general":{"maxRunSecs":4294967297},"networking":{"listenPort":9})", "settings.general.maxRunSecs", 0, 0, false},
        {R"("general":{"maxRunSecs":-1},"networking":{"listenPort":9})", "settings.general.maxRunSecs", 0, 0, false},
        {R"("general":{"maxRunSecs":"5"},"networking":{"listenPort":9})", "settings.general.maxRunSecs", 0, 0, false},
        {R"("general":{"maxRunSecs":5},"networking":{})", "settings.networking.listenPort", 0, 0, false},
        // A port the daemon cannot bind as written used to be cut to another one.
        {R"("general":{"maxRunSecs":5},"networking":{"listenPort":70000})", "settings.networking.listenPort", 0, 0, false},
        {R"("general":{"maxRunSecs":5},"networking":{"listenPort":9595.5})", "settings.networking.listenPort", 0, 0, false},
        {R"("general":{"maxRunSecs":5},"networking":{"listenPort":true})", "settings.networking.listenPort", 0, 0, false},
        {R"("general":{"maxRunSecs":5},"networking":{"listenPort":9,"reusePort":"yes"})", "settings.networking.reusePort", 0, 0, false},
        {R"("general":{"maxRunSecs":5},"networking":{"listenPort":9,"reusePort":1})", "settings.networking.reusePort", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        nlohmann::json document;
        ASSERT_TRUE(parseConfigurationText(std::string(R"({"settings":{)") + c.members + "}}", document));
        StartupSettings settings;
        std::string badKey;
        EXPECT_EQ(c.badKey == nullptr, readStartupSettings(document, settings, badKey));
        // badKey names the refused key and stays empty on success.
        EXPECT_EQ(c.badKey == nullptr ? "" : c.badKey, badKey);
        // After a refusal the settings are not compared, since no values are expected for them.
        if (c.badKey != nullptr) continue;
        EXPECT_EQ(c.maxRunSecs, settings.maxRunSecs);
        EXPECT_EQ(c.port, settings.listenPort);
        EXPECT_EQ(c.reusePort, settings.reusePort);
    }
}

// "LINE:COLUMN: message" for each problem ("-: message" without a place).
std::vector<std::string> reported(const std::vector<ConfigurationProblem>& problems) {
    std::vector<std::string> lines;
    for (const auto& p : problems) {
        // A line of 0 marks a problem with no place in the text.
        lines.push_back((p.line == 0 ? "-" : std::to_string(p.line) + ":" + std::to_string(p.column)) + ": " + p.message);
    }
    return lines;
}

const char* const kGoodConfiguration = R"({
  "settings": {
    "general": {"maxRunSecs": 0},
    "networking": {"listenPort": 9595, "reusePort": false},
    "aws": {
      "logging": {"level": 3},
      "authentication": {"accessKey": "AKID", "secretKey": "s3cr3t", "sessionToken": "t", "region": "eu-west-1"},
      "endpointOverride": "http://127.0.0.1:4566", "caFile": "/etc/ca.pem",
      "synthesis": {"mapping": [{"from": "fr-CA", "to": "fr-FR"}]}
    },
    "companion": {"allowedCommands": ["/usr/bin/reply"]}
  }
})";

// Replaces only the first occurrence. If from is absent it returns a marker text, so a case whose
// replacement no longer applies fails instead of checking the unchanged configuration.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return "<" + from + " not in the text>";
    return text.replace(at, from.size(), to);
}

TEST(ConfigCheck, EachProblemWithItsPlace) {
    const std::string good = kGoodConfiguration;
    using Lines = std::vector<std::string>;
    const struct {
        const char* name;
        std::string text;
        Lines expected;
    } cases[] = {
        {"every key right", good, {}},
        {"trailing comma", replaced(good, R"("level": 3})", R"("level": 3,})"),
         {"6:30: syntax error while parsing object key - unexpected '}'; expected string literal"}},
        {"comment", "{} // no", {"1:4: syntax error while parsing value - invalid literal"}},
        {"empty file", "", {"1:1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"}},
        {"too deep", nested(100, "[", "]"), {"1:65: nested deeper than 64 levels"}},
        {"top level not an object", "[1]", {"1:1: the top-level value is not an object"}},
        {"typo with a suggestion", replaced(good, R"("region")", R"("regoin")"),
         {"7:7: settings.aws.authentication.region: missing (no pipeline can be created without it)",
          "7:91: settings.aws.authentication.regoin: unknown key (did you mean region?)"}},
        {"unknown keys anywhere", replaced(good, R"("general": {)", R"("_note": 1, "general": {"maxRunSecs2": 1, )"),
         {"3:5: settings._note: unknown key", "3:29: settings.general.maxRunSecs2: unknown key (did you mean maxRunSecs?)"}},
        {"wrong types", replaced(replaced(replaced(good, R"("maxRunSecs": 0)", R"("maxRunSecs": "0")"),
                                          R"("reusePort": false)", R"("reusePort": 0)"),
                                 R"("caFile": "/etc/ca.pem")", R"("caFile": null)"),
         {"3:17: settings.general.maxRunSecs: expected a number", "4:40: settings.networking.reusePort: expected true or false",
          "8:52: settings.aws.caFile: expected a string"}},
        {"an object expected", replaced(good, R"("networking": {"listenPort": 9595, "reusePort": false})", R"("networking": 9595)"),
         {"4:5: settings.networking: expected an object"}},
        {"arrays of the wrong shape",
         replaced(replaced(good, R"([{"from": "fr-CA", "to": "fr-FR"}])", R"([{"from": "fr-CA", "to": 1, "x": ""}, "es"])"),
                  R"(["/usr/bin/reply"])", R"(["/usr/bin/reply", 7])"),
         {"9:51: settings.aws.synthesis.mapping[0].to: expected a string", "9:60: settings.aws.synthesis.mapping[0].x: unknown key",
          "9:70: settings.aws.synthesis.mapping[1]: expected an object with \"from\" and \"to\"",
          "11:57: settings.companion.allowedCommands[1]: expected a string"}},
        {"values the daemon cannot use",
         replaced(replaced(good, R"("maxRunSecs": 0)", R"("maxRunSecs": 4294968)"), R"("listenPort": 9595)", R"("listenPort": 70000)"),
         {"3:17: settings.general.maxRunSecs: must lie between 0 and 4294967",
          "4:20: settings.networking.listenPort: must lie between 0 and 65535"}},
        {"the client side's addresses and TLS",
         replaced(good, R"("reusePort": false})",
                  R"("reusePort": false, "listenAddress": "localhost", "allowedClients": ["10.0.0.0/8", "10.0.0.0/33"],)"
                  "\n"
                  R"(      "tls": {"key": "/k.pem", "certificate": "", "handshakeTimeoutSecs": 0, "clientCa": ""}})"),
         {"4:60: settings.networking.listenAddress: not an IPv4 or IPv6 address (such as 0.0.0.0, ::1 or ::)",
          "4:123: settings.networking.allowedClients[1]: not an address range (such as 10.0.0.0/8 or ::1/128)",
          "5:32: settings.networking.tls.certificate: empty (the daemon does not start with TLS without it)",
          "5:51: settings.networking.tls.handshakeTimeoutSecs: must lie between 1 and 3600",
          "5:78: settings.networking.tls.clientCa: empty (leave it out for TLS without client certificates)"}},
        {"TLS without a key", replaced(good, R"("reusePort": false})", R"("reusePort": false, "tls": {"certificate": "/c.pem"}})"),
         {"4:60: settings.networking.tls.key: missing (the daemon does not start with TLS without it)"}},
        {"missing and empty keys", R"({"settings": {"aws": {"authentication": {"accessKey": "", "secretKey": "x"}}}})",
         {"1:2: settings.general.maxRunSecs: missing (the daemon does not start without it)",
          "1:2: settings.networking.listenPort: missing (the daemon does not start without it)",
          "1:23: settings.aws.authentication.region: missing (no pipeline can be created without it)",
          "1:42: settings.aws.authentication.accessKey: empty (no pipeline can be created without it)"}},
        {"nothing at all", "{}",
         {"-: settings.general.maxRunSecs: missing (the daemon does not start without it)",
          "-: settings.networking.listenPort: missing (the daemon does not start without it)",
          "-: settings.aws.authentication.accessKey: missing (no pipeline can be created without it)",
          "-: settings.aws.authentication.secretKey: missing (no pipeline can be created without it)",
          "-: settings.aws.authentication.region: missing (no pipeline can be created without it)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EQ compares the vectors element by element, so the order of the checker's reports
        // is part of what is tested.
        EXPECT_EQ(c.expected, reported(checkConfigurationText(c.text)));
    }
}

TEST(ConfigCheck, ReportsNeverQuoteTheFile) {
    // A broken string around a secret: the parser's own message would quote it.
    const std::string text = replaced(kGoodConfiguration, R"("secretKey": "s3cr3t")", "\"secretKey\": \"s3cr3t\x01x\"");
    // The text holds a raw 0x01 byte inside the secretKey string, which JSON forbids.
    const auto lines = reported(checkConfigurationText(text));
    ASSERT_EQ(1u, lines.size());
    // rfind from position 0 matches only at the start, so this checks that the line begins with
    // the place and the message.
    EXPECT_EQ(0u, lines[0].rfind("7:67: syntax error while parsing value - invalid string: control character", 0)) << lines[0];
    EXPECT_EQ(std::string::npos, lines[0].find("s3cr3t")) << lines[0];
}

// drainSecs must be a number from 0 to 86400. metrics.listen must be a string and is kept as
// written, brackets included. When they are left out, they read as 0 and an empty string.
TEST(ConfigStartup, DrainAndMetricsKeys) {
    const struct {
        const char* general;   // members of "general" after maxRunSecs
        const char* metrics;   // the "metrics" object, or null
        const char* badKey;    // null: accepted
        uint32_t drainSecs;
        const char* listen;
    } cases[] = {
        {"", nullptr, nullptr, 0, ""},
        {R"(,"drainSecs":30)", R"({"listen":"127.0.0.1:9464"})", nullptr, 30, "127.0.0.1:9464"},
        {R"(,"drainSecs":86400)", R"({"listen":"[::1]:9464"})", nullptr, 86400, "[::1]:9464"},
        {R"(,"drainSecs":86401)", nullptr, "settings.general.drainSecs", 0, ""},
        {R"(,"drainSecs":-1)", nullptr, "settings.general.drainSecs", 0, ""},
        {R"(,"drainSecs":"30")", nullptr, "settings.general.drainSecs", 0, ""},
        {"", R"({"listen":9464})", "settings.metrics.listen", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.general) + (c.metrics ? c.metrics : ""));
        // Assembles the document around each case's general members and its optional metrics
        // object.
        const std::string text = std::string(R"({"settings":{"general":{"maxRunSecs":0)") + c.general +
                                 R"(},"networking":{"listenPort":9})" +
                                 (c.metrics ? std::string(R"(,"metrics":)") + c.metrics : "") + "}}";
        nlohmann::json document;
        ASSERT_TRUE(parseConfigurationText(text, document));
        StartupSettings settings;
        std::string badKey;
        EXPECT_EQ(c.badKey == nullptr, readStartupSettings(document, settings, badKey));
        EXPECT_EQ(c.badKey == nullptr ? "" : c.badKey, badKey);
        if (c.badKey != nullptr) continue;
        EXPECT_EQ(c.drainSecs, settings.drainSecs);
        EXPECT_EQ(c.listen, settings.metricsListen);
    }
    // The checker knows both keys and the drain's range.
    const std::string checked = replaced(kGoodConfiguration, R"("maxRunSecs": 0})",
                                         R"("maxRunSecs": 0, "drainSecs": 86401}, "metrics": {"listen": 1})");
    EXPECT_EQ((std::vector<std::string>{"3:34: settings.general.drainSecs: must lie between 0 and 86400",
                                        "3:67: settings.metrics.listen: expected a string"}),
              reported(checkConfigurationText(checked)));
}

// Reading problems found by checkConfigurationFile have no place, so they print with "-". The
// NUL's position goes into the message instead: column 3, after "{}".
TEST_F(ConfigFiles, CheckingAFileReadsItAsTheDaemonDoes) {
    EXPECT_EQ(std::vector<std::string>{}, reported(checkConfigurationFile(write(kGoodConfiguration))));
    EXPECT_EQ(std::vector<std::string>{"-: holds a NUL byte at line 1, column 3"},
              reported(checkConfigurationFile(write("{}\0"s))));
    EXPECT_EQ(std::vector<std::string>{"-: not a regular file"}, reported(checkConfigurationFile("/dev/null")));
}

// The checker's list of keys and README.md's configuration table name the same keys.
TEST(ConfigCheck, KnownKeysMatchTheReadme) {
    std::ifstream readme(VQX_README_PATH);
    ASSERT_TRUE(readme.good()) << VQX_README_PATH;
    std::set<std::string> documented;
    const std::string rowStart = "| `settings.";
    std::string line;
    while (std::getline(readme, line)) {
        // Only table rows starting with "| `settings." count. The path runs from index 3, just
        // past "| `", to the next backtick, so a row starting "| `settings.general.maxRunSecs` |"
        // gives settings.general.maxRunSecs.
        if (line.rfind(rowStart, 0) != 0) continue;
        const size_t end = line.find('`', 3);
        if (end != std::string::npos) documented.insert(line.substr(3, end - 3));
    }
    std::set<std::string> known;
    for (const KnownKey& key : kKnownConfigurationKeys) known.insert(key.path);
    // Comparing sets fails both for a documented key the checker lacks and for a known key with no
    // row. Duplicate rows count once.
    EXPECT_EQ(documented, known);
}

// lookupString succeeds only on a string at the exact path. A number, a missing key or a path
// through a string fails and leaves the output as it was. lookupValue returns a pointer into the
// document, or null when a segment is missing or empty.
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
    // This document has no logging object, so the lookup fails and level keeps 99.
    EXPECT_FALSE(lookupInt64(document, "settings.aws.logging.level", level));
    EXPECT_EQ(99, level);
}

}  // namespace

// parseIpAddress takes only a bare literal: no host name, port, brackets, zone, surrounding space
// or leading zero.
TEST(ClientAddresses, ListenLiteralsRangesAndMatching) {
    for (const char* text : {"0.0.0.0", "127.0.0.1", "::", "::1", "2001:db8::7", "::ffff:192.0.2.1"}) {
        IpAddress address;
        EXPECT_TRUE(parseIpAddress(text, address)) << text;
    }
    for (const char* text : {"", "localhost", "0.0.0.0:7000", "[::1]", "1.2.3", "010.0.0.1", " 0.0.0.0", "fe80::1%lo"}) {
        IpAddress address;
        EXPECT_FALSE(parseIpAddress(text, address)) << text;
    }
    // A range without a prefix is one address, and bits past the prefix are ignored. An
    // IPv4-mapped IPv6 peer matches IPv4 ranges, but other IPv6 peers and IPv4 peers never match
    // each other's ranges, not even /0. For 2001:db8::/33, bit 33 is the top bit of the third
    // group: 0 in 7fff and 1 in 8000.
    const struct {
        const char* range;
        std::vector<std::pair<const char*, bool>> peers;  // address, allowed
    } valid[] = {
        {"10.0.0.0/8", {{"10.255.1.2", true}, {"11.0.0.1", false}, {"::ffff:10.1.2.3", true}, {"::1", false}}},
        {"10.1.2.3/8", {{"10.200.0.1", true}}},  // bits past the prefix do not count
        {"192.0.2.7", {{"192.0.2.7", true}, {"192.0.2.8", false}}},
        {"192.0.2.128/25", {{"192.0.2.129", true}, {"192.0.2.127", false}}},
        {"0.0.0.0/0", {{"203.0.113.9", true}, {"::1", false}}},
        {"::1/128", {{"::1", true}, {"127.0.0.1", false}}},
        {"2001:db8::/33", {{"2001:db8:7fff::1", true}, {"2001:db8:8000::1", false}}},
        {"::/0", {{"::1", true}, {"10.0.0.1", false}}},
    };
    for (const auto& c : valid) {
        ClientRange range;
        ASSERT_TRUE(parseClientRange(c.range, range)) << c.range;
        for (const auto& [text, allowed] : c.peers) {
            IpAddress peer;
            ASSERT_TRUE(parseIpAddress(text, peer)) << text;
            EXPECT_EQ(allowed, clientAllowed({range}, peer)) << c.range << " " << text;
        }
    }
    // Prefix lengths must be plain decimal within the family's width, so 33 for IPv4 and 129 for
    // IPv6 fail. Signs, spaces, hex, a missing length and a second slash fail too.
    for (const char* text : {"", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0/8", "10.0.0.0/-1", "10.0.0.0/ 8",
                             "10.0.0.0/8/8", "10.0.0.0/0x8", "localhost/32", "[::1]/128", "fe80::1%lo/64"}) {
        ClientRange range;
        EXPECT_FALSE(parseClientRange(text, range)) << text;
    }
    IpAddress mapped;
    ASSERT_TRUE(parseIpAddress("::ffff:10.1.2.3", mapped));
    // addressText prints a mapped address in IPv4 form and compresses zero groups, so
    // 2001:db8:0::7 reads back as 2001:db8::7.
    EXPECT_EQ("10.1.2.3", addressText(mapped));
    IpAddress v6;
    ASSERT_TRUE(parseIpAddress("2001:db8:0::7", v6));
    EXPECT_EQ("2001:db8::7", addressText(v6));
    EXPECT_TRUE(clientAllowed({}, v6)) << "no list lets everyone in";
}

// Region names are lowercase parts joined by single dashes and end in a number. Endpoints need a
// lowercase http or https scheme and a host with no space or line break.
TEST(ConfigCheck, RegionAndEndpointForms) {
    for (const char* region : {"us-east-1", "eu-west-1", "us-gov-west-1", "cn-north-1", "us-isob-east-1", "ap-southeast-4"})
        EXPECT_TRUE(isRegionName(region)) << region;
    for (const char* region : {"", "us-east-1 ", " us-east-1", "US-EAST-1", "us-east", "useast1", "u-east-1", "us--1",
                               "us-east-1a", "us_east_1", "us-east-1-"})
        EXPECT_FALSE(isRegionName(region)) << region;
    for (const char* url : {"http://127.0.0.1:4566", "https://translate.eu-west-1.amazonaws.com", "https://[::1]:8443/base"})
        EXPECT_TRUE(isEndpointUrl(url)) << url;
    for (const char* url : {"127.0.0.1:4566", "localhost", "ftp://host", "http://", "https:///path", "http://host name",
                            "HTTP://host", "http://host\n"})
        EXPECT_FALSE(isEndpointUrl(url)) << url;
}

// What weighs how much: the daemon refuses the first kind, starts with the others.
TEST(ConfigCheck, ProblemLevels) {
    const std::string good = kGoodConfiguration;
    // An unknown provider gives one refusal in place of the missing-credential errors. Provider
    // chain turns the three credential keys into warnings. A typo gives an unknown-key error plus
    // the missing key's error. Whole counts reject 2.5, and fractional seconds pass down to their
    // minimum of 0.1.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, ProblemLevel>> expected;
    } cases[] = {
        {"unknown provider is named as such, not as missing keys",
         replaced(good, R"("authentication": {"accessKey": "AKID", "secretKey": "s3cr3t", "sessionToken": "t", )",
                  R"("authentication": {"provider": "chian", )"),
         {{"settings.aws.authentication.provider: unknown provider (\"configuration\" or \"chain\")",
           ProblemLevel::Refusal}}},
        {"keys the chain leaves unused",
         replaced(good, R"("authentication": {)", R"("authentication": {"provider": "chain", )"),
         {{"settings.aws.authentication.accessKey: not used: provider \"chain\" takes the credentials from the environment",
           ProblemLevel::Warning},
          {"settings.aws.authentication.secretKey: not used: provider \"chain\" takes the credentials from the environment",
           ProblemLevel::Warning},
          {"settings.aws.authentication.sessionToken: not used: provider \"chain\" takes the credentials from the environment",
           ProblemLevel::Warning}}},
        {"an unknown key and a missing credential: the daemon starts, no pipeline works",
         replaced(good, R"("accessKey": "AKID")", R"("accesKey": "AKID")"),
         {{"settings.aws.authentication.accesKey: unknown key (did you mean accessKey?)", ProblemLevel::Error},
          {"settings.aws.authentication.accessKey: missing (no pipeline can be created without it)", ProblemLevel::Error}}},
        {"a malformed level falls back to no wire log", replaced(good, R"("level": 3)", R"("level": "debug")"),
         {{"settings.aws.logging.level: expected a number", ProblemLevel::Error}}},
        {"counts and sizes are whole and bounded",
         replaced(good, R"("reusePort": false)", R"("reusePort": false, "teardownThreads": 2.5, "maxConnections": 0)"),
         {{"settings.networking.teardownThreads: expected a whole number", ProblemLevel::Refusal},
          {"settings.networking.maxConnections: must lie between 1 and 10000000", ProblemLevel::Refusal}}},
        {"seconds may have fractions, within their bounds",
         replaced(good, R"("caFile": "/etc/ca.pem",)",
                  R"("caFile": "/etc/ca.pem", "transcribe": {"audioBufferSecs": 0.5, "responseTimeoutSecs": 0.05},)"),
         {{"settings.aws.transcribe.responseTimeoutSecs: must be at least 0.1", ProblemLevel::Refusal}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, ProblemLevel>> found;
        // Places are dropped and both lists are sorted, so only each message's text and level
        // count, not their order.
        for (const auto& p : checkConfigurationText(c.text))
            found.emplace_back(p.message, p.level);
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(expected, found);
    }
}
