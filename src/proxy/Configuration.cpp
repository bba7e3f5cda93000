#include "proxy/Configuration.h"

#include "proxy/ClientAddresses.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

namespace {

// The whole part of a floating-point number, or false when it is not finite or does not
// fit a signed 64-bit integer (converting such a value would be undefined behaviour).
bool truncateToInt64(double number, int64_t& value) {
    constexpr double kLowest = -9223372036854775808.0;  // -2^63, exactly representable
    constexpr double kBeyond = 9223372036854775808.0;   // 2^63
    if (!(number >= kLowest && number < kBeyond)) return false;
    value = static_cast<int64_t>(number);
    return true;
}

bool toInt64(const nlohmann::json& node, int64_t& value) {
    switch (node.type()) {
        case nlohmann::json::value_t::number_integer:
            value = node.get<int64_t>();
            return true;
        case nlohmann::json::value_t::number_unsigned:
            // Taken unchanged; values above the signed range keep their low 64 bits.
            value = static_cast<int64_t>(node.get<uint64_t>());
            return true;
        case nlohmann::json::value_t::number_float:
            return truncateToInt64(node.get<double>(), value);
        case nlohmann::json::value_t::boolean:
            value = node.get<bool>() ? 1 : 0;
            return true;
        default:
            return false;
    }
}

// A place in the text: 1-based line and byte column of offset (clamped to the end).
ConfigurationProblem placed(const std::string& text, size_t offset, std::string message) {
    offset = std::min(offset, text.size());
    const size_t lineStart = offset == 0 ? 0 : text.rfind('\n', offset - 1);
    ConfigurationProblem problem;
    problem.line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) + 1;
    problem.column = lineStart == std::string::npos || offset == 0 ? offset + 1 : offset - lineStart;
    problem.message = std::move(message);
    return problem;
}

// Walks the text like a plain char iterator and publishes how many bytes the parser has
// consumed, so the SAX handler knows where the token it is handed ends.
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    const char* base = nullptr;
    size_t* consumed = nullptr;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        *consumed = static_cast<size_t>(at - base);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
    bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

// The nlohmann parse error without its "last read" quote of the file (which may hold a
// secret) and without its own position prefix (the problem carries the place).
std::string syntaxMessage(const std::string& what) {
    std::string message = what;
    const size_t column = message.find(", column ");
    if (column != std::string::npos) {
        const size_t colon = message.find(": ", column);
        if (colon != std::string::npos) message.erase(0, colon + 2);
    }
    const size_t quote = message.find("; last read: '");
    if (quote != std::string::npos) message.erase(quote);
    return message;
}

// One pass over the text before the document is built: refuses nesting beyond
// kMaxConfigurationDepth (the document's copy would recurse that deep), reports a syntax
// error with its place, and can note where each member's key stands, by dotted path
// ("settings.aws.synthesis.mapping[0].from"), for the checker's reports.
class ShapeReader : public nlohmann::json_sax<nlohmann::json> {
public:
    ShapeReader(const std::string& text, bool notePlaces) : text_(text), notePlaces_(notePlaces) {}

    // True when the text is one JSON value within the depth bound; problem set otherwise.
    bool read() {
        CountingIterator first{text_.data(), text_.data(), &consumed_};
        CountingIterator last{text_.data() + text_.size(), text_.data(), &consumed_};
        const bool ok = nlohmann::json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false);
        if (!ok && problem_.message.empty()) problem_ = placed(text_, consumed_, "not one JSON value");
        return ok;
    }
    const ConfigurationProblem& problem() const { return problem_; }
    // The place of the key at path, or of its nearest ancestor that has one; line 0 if none.
    ConfigurationProblem placeOf(std::string path, std::string message) const {
        for (;;) {
            const auto found = places_.find(path);
            if (found != places_.end()) return placed(text_, found->second, std::move(message));
            const size_t cut = path.find_last_of(".[");
            if (cut == std::string::npos) return ConfigurationProblem{0, 0, std::move(message)};
            path.erase(cut);
        }
    }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (notePlaces_ && !open_.empty()) {
            key_ = open_.back().path.empty() ? name : open_.back().path + "." + name;
            places_[key_] = keyStart();
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        problem_ = placed(text_, position == 0 ? 0 : position - 1, syntaxMessage(error.what()));
        return false;
    }

private:
    struct Container {
        bool array;
        size_t next;  // index of the next element of an array
        std::string path;
    };

    // The path of the value being read: the last key in an object, the index in an array.
    // An array element's place is its first byte: the parser has read past the end of the
    // previous event (perhaps one byte more, after a number), so blanks and the comma between
    // there and the element are skipped.
    std::string valuePath() {
        if (!notePlaces_ || open_.empty()) return std::string();
        Container& parent = open_.back();
        if (!parent.array) return key_;
        std::string path = parent.path + "[" + std::to_string(parent.next++) + "]";
        size_t start = previousEnd_;
        while (start < text_.size() && text_[start] != '\0' && std::strchr(" \t\r\n,", text_[start]) != nullptr) ++start;
        places_[path] = start;
        return path;
    }
    bool value() {
        valuePath();
        previousEnd_ = consumed_;
        return true;
    }
    bool open(bool array) {
        if (static_cast<int>(open_.size()) >= kMaxConfigurationDepth) {
            problem_ = placed(text_, consumed_ - 1,
                              "nested deeper than " + std::to_string(kMaxConfigurationDepth) + " levels");
            return false;
        }
        std::string path = valuePath();
        open_.push_back(Container{array, 0, std::move(path)});
        previousEnd_ = consumed_;
        return true;
    }
    bool close() {
        open_.pop_back();
        previousEnd_ = consumed_;
        return true;
    }
    // The opening quote of the key just read: the parser stands right after its closing quote,
    // and a quote inside a JSON string is always escaped.
    size_t keyStart() const {
        size_t at = consumed_ >= 2 ? consumed_ - 2 : 0;
        while (at > 0) {
            if (text_[at] == '"') {
                size_t slashes = 0;
                while (at > slashes && text_[at - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) return at;
            }
            --at;
        }
        return at;
    }

    const std::string& text_;
    const bool notePlaces_;
    size_t consumed_ = 0;
    size_t previousEnd_ = 0;  // consumed_ after the last value or bracket
    std::vector<Container> open_;
    std::string key_;
    std::map<std::string, size_t> places_;
    ConfigurationProblem problem_;
};

}  // namespace

const std::vector<KnownKey> kKnownConfigurationKeys = {
    {"settings.general.maxRunSecs", KeyType::Number, KeyNeed::Start},
    {"settings.general.drainSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.metrics.listen", KeyType::String, KeyNeed::Optional},
    {"settings.metrics.allowedClients", KeyType::StringArray, KeyNeed::Optional},
    {"settings.networking.listenPort", KeyType::Number, KeyNeed::Start},
    {"settings.networking.reusePort", KeyType::Boolean, KeyNeed::Optional},
    {"settings.networking.listenAddress", KeyType::String, KeyNeed::Optional},
    {"settings.networking.allowedClients", KeyType::StringArray, KeyNeed::Optional},
    {"settings.networking.tls.certificate", KeyType::String, KeyNeed::Optional},
    {"settings.networking.tls.key", KeyType::String, KeyNeed::Optional},
    {"settings.networking.tls.clientCa", KeyType::String, KeyNeed::Optional},
    {"settings.networking.tls.handshakeTimeoutSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.networking.eventThreads", KeyType::Number, KeyNeed::Optional},
    {"settings.networking.maxConnections", KeyType::Number, KeyNeed::Optional},
    {"settings.networking.sendQueueBytes", KeyType::Number, KeyNeed::Optional},
    {"settings.networking.sendStallSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.networking.messageTimeoutSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.networking.teardownThreads", KeyType::Number, KeyNeed::Optional},
    {"settings.aws.logging.level", KeyType::Number, KeyNeed::Optional},
    {"settings.aws.authentication.provider", KeyType::String, KeyNeed::Optional},
    {"settings.aws.authentication.accessKey", KeyType::String, KeyNeed::Pipelines},
    {"settings.aws.authentication.secretKey", KeyType::String, KeyNeed::Pipelines},
    {"settings.aws.authentication.sessionToken", KeyType::String, KeyNeed::Optional},
    {"settings.aws.authentication.region", KeyType::String, KeyNeed::Pipelines},
    {"settings.aws.endpointOverride", KeyType::String, KeyNeed::Optional},
    {"settings.aws.replyThreads", KeyType::Number, KeyNeed::Optional},
    {"settings.aws.caFile", KeyType::String, KeyNeed::Optional},
    {"settings.aws.synthesis.mapping", KeyType::LanguageMapping, KeyNeed::Optional},
    {"settings.aws.transcribe.audioBufferSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.aws.transcribe.responseTimeoutSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.aws.transcribe.maxStreamSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.aws.translate.requestTimeoutSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.aws.polly.requestTimeoutSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.aws.polly.voicesTimeoutSecs", KeyType::Number, KeyNeed::Optional},
    {"settings.companion.allowedCommands", KeyType::StringArray, KeyNeed::Optional},
};

bool readConfigurationFile(const char* path, std::string& text, std::string* problem) {
    const auto fail = [problem](std::string reason) {
        if (problem != nullptr) *problem = std::move(reason);
        return false;
    };
    if (path == nullptr) return fail("no file named");
    // Non-blocking, so that opening a FIFO with no writer returns at once instead of
    // holding up start-up; fstat then refuses anything but a regular file.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat status {};
    if (fstat(fd, &status) != 0) return fail(std::string("cannot examine: ") + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");
    // Waits while another process holds a lock on the file, as the writer of a new version may.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return fail(std::string("cannot lock: ") + std::strerror(errno));
    }
    std::string content;
    content.reserve(static_cast<size_t>(status.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
        if (got == 0) break;
        content.append(chunk, static_cast<size_t>(got));
    }
    flock(fd, LOCK_UN);
    // Text after a NUL was once dropped unseen, so trailing garbage passed; refuse it.
    const size_t nul = content.find('\0');
    if (nul != std::string::npos) {
        const ConfigurationProblem at = placed(content, nul, "");
        return fail("holds a NUL byte at line " + std::to_string(at.line) + ", column " + std::to_string(at.column));
    }
    text = std::move(content);
    return true;
}

bool parseConfigurationText(const std::string& text, nlohmann::json& document) {
    // The depth is checked before the document is built; the parser itself keeps no stack.
    if (!ShapeReader(text, false).read()) return false;
    // No callback, no exceptions, comments rejected; the lexer skips a leading UTF-8 BOM and
    // the parser rejects anything but white space after the value.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
    if (parsed.is_discarded()) return false;
    document = std::move(parsed);
    return true;
}

bool loadConfiguration(const char* path, nlohmann::json& document) {
    std::string text;
    return readConfigurationFile(path, text) && parseConfigurationText(text, document);
}

const nlohmann::json* lookupValue(const nlohmann::json& document, const std::string& path) {
    const nlohmann::json* node = &document;
    std::string_view rest(path);
    for (;;) {
        const size_t dot = rest.find('.');
        const std::string_view key = rest.substr(0, dot);
        if (!node->is_object()) return nullptr;
        const auto member = node->find(key);
        if (member == node->end()) return nullptr;
        node = &*member;
        if (dot == std::string_view::npos) return node;
        rest.remove_prefix(dot + 1);
    }
}

bool lookupInt64(const nlohmann::json& document, const std::string& path, int64_t& value) {
    const nlohmann::json* node = lookupValue(document, path);
    return node != nullptr && toInt64(*node, value);
}

bool lookupInt32(const nlohmann::json& document, const std::string& path, int32_t& value) {
    int64_t wide = 0;
    if (!lookupInt64(document, path, wide)) return false;
    value = static_cast<int32_t>(wide);
    return true;
}

bool lookupUint16(const nlohmann::json& document, const std::string& path, uint16_t& value) {
    int64_t wide = 0;
    if (!lookupInt64(document, path, wide)) return false;
    value = static_cast<uint16_t>(wide);
    return true;
}

bool lookupString(const nlohmann::json& document, const std::string& path, std::string& value) {
    const nlohmann::json* node = lookupValue(document, path);
    if (node == nullptr || !node->is_string()) return false;
    value = node->get<std::string>();
    return true;
}

bool readStartupSettings(const nlohmann::json& document, StartupSettings& settings, std::string& badKey) {
    StartupSettings read;
    int64_t runSecs = 0;
    // The limit is kept in milliseconds in 32 bits; a longer time used to wrap into a short one.
    if (!lookupInt64(document, "settings.general.maxRunSecs", runSecs) || runSecs < 0 || runSecs > kMaxRunSecsLimit) {
        badKey = "settings.general.maxRunSecs";
        return false;
    }
    read.maxRunSecs = static_cast<uint32_t>(runSecs);
    if (lookupValue(document, "settings.general.drainSecs") != nullptr) {
        int64_t drainSecs = 0;
        if (!lookupInt64(document, "settings.general.drainSecs", drainSecs) || drainSecs < 0 ||
            drainSecs > kMaxDrainSecs) {
            badKey = "settings.general.drainSecs";
            return false;
        }
        read.drainSecs = static_cast<uint32_t>(drainSecs);
    }
    if (lookupValue(document, "settings.metrics.listen") != nullptr &&
        !lookupString(document, "settings.metrics.listen", read.metricsListen)) {
        badKey = "settings.metrics.listen";
        return false;
    }
    if (!lookupUint16(document, "settings.networking.listenPort", read.listenPort)) {
        badKey = "settings.networking.listenPort";
        return false;
    }
    if (const nlohmann::json* reuse = lookupValue(document, "settings.networking.reusePort")) {
        if (!reuse->is_boolean()) {
            badKey = "settings.networking.reusePort";
            return false;
        }
        read.reusePort = reuse->get<bool>();
    }
    settings = read;
    return true;
}

namespace {

const KnownKey* knownKey(const std::string& path) {
    for (const KnownKey& key : kKnownConfigurationKeys) {
        if (path == key.path) return &key;
    }
    return nullptr;
}

// True when path names an object on the way to a known key ("settings.aws").
bool isKnownObject(const std::string& path) {
    const std::string prefix = path.empty() ? std::string() : path + ".";
    for (const KnownKey& key : kKnownConfigurationKeys) {
        if (std::string_view(key.path).substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known member of parent closest to name, when it is close enough to be a typo.
std::string suggestionFor(const std::string& parent, const std::string& name) {
    const std::string prefix = parent.empty() ? std::string() : parent + ".";
    std::string best;
    size_t bestDistance = 3;
    for (const KnownKey& key : kKnownConfigurationKeys) {
        std::string_view rest(key.path);
        if (rest.substr(0, prefix.size()) != prefix) continue;
        rest.remove_prefix(prefix.size());
        const std::string_view member = rest.substr(0, rest.find('.'));
        const size_t distance = editDistance(name, member);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = member;
        }
    }
    return best;
}

const char* typeName(KeyType type) {
    switch (type) {
        case KeyType::Number: return "a number";
        case KeyType::String: return "a string";
        case KeyType::Boolean: return "true or false";
        case KeyType::StringArray: return "an array of strings";
        case KeyType::LanguageMapping: return "an array of {\"from\": string, \"to\": string} objects";
    }
    return "?";
}

class Checker {
public:
    Checker(const ShapeReader& shape, std::vector<ConfigurationProblem>& problems) : shape_(shape), problems_(problems) {}

    void walkObject(const nlohmann::json& object, const std::string& path) {
        for (const auto& [name, value] : object.items()) {
            const std::string member = path.empty() ? name : path + "." + name;
            if (const KnownKey* key = knownKey(member)) {
                checkValue(*key, value);
            } else if (isKnownObject(member)) {
                if (value.is_object()) {
                    walkObject(value, member);
                } else {
                    report(member, member + ": expected an object");
                }
            } else {
                const std::string hint = suggestionFor(path, name);
                report(member, "unknown key " + member + (hint.empty() ? "" : " (did you mean " + hint + "?)"));
            }
        }
    }

    void checkRequired(const nlohmann::json& document) {
        // With the provider chain the keys and the region may come from the environment.
        const nlohmann::json* provider = lookupValue(document, "settings.aws.authentication.provider");
        const bool chain = provider != nullptr && provider->is_string() && provider->get_ref<const std::string&>() == "chain";
        for (const KnownKey& key : kKnownConfigurationKeys) {
            if (key.need == KeyNeed::Optional || reportedAtOrAbove(key.path)) continue;
            if (chain && key.need == KeyNeed::Pipelines) continue;
            const char* consequence = key.need == KeyNeed::Start ? "the daemon does not start without it"
                                                                 : "no pipeline can be created without it";
            const nlohmann::json* value = lookupValue(document, key.path);
            if (value == nullptr) {
                report(key.path, std::string("missing ") + key.path + " (" + consequence + ")");
            } else if (value->is_string() && value->get_ref<const std::string&>().empty()) {
                report(key.path, std::string(key.path) + " is empty (" + consequence + ")");
            }
        }
    }

    void checkRanges(const nlohmann::json& document) {
        int64_t number = 0;
        if (!reportedAtOrAbove("settings.general.maxRunSecs") &&
            lookupInt64(document, "settings.general.maxRunSecs", number) && (number < 0 || number > kMaxRunSecsLimit)) {
            report("settings.general.maxRunSecs",
                   "settings.general.maxRunSecs must lie between 0 and " + std::to_string(kMaxRunSecsLimit));
        }
        if (!reportedAtOrAbove("settings.general.drainSecs") &&
            lookupInt64(document, "settings.general.drainSecs", number) && (number < 0 || number > kMaxDrainSecs)) {
            report("settings.general.drainSecs",
                   "settings.general.drainSecs must lie between 0 and " + std::to_string(kMaxDrainSecs));
        }
        if (!reportedAtOrAbove("settings.networking.listenPort") &&
            lookupInt64(document, "settings.networking.listenPort", number) && (number < 0 || number > 65535)) {
            report("settings.networking.listenPort", "settings.networking.listenPort is not a port number (0 to 65535)");
        }
        checkClientSide(document);
    }

private:
    // The listening address, the allowed ranges and the TLS files as the daemon reads them.
    void checkClientSide(const nlohmann::json& document) {
        std::string text;
        IpAddress address;
        const char* listen = "settings.networking.listenAddress";
        if (!reportedAtOrAbove(listen) && lookupString(document, listen, text) && !parseIpAddress(text, address)) {
            report(listen, std::string(listen) + " is not an IPv4 or IPv6 address (such as 0.0.0.0, ::1 or ::)");
        }
        for (const char* ranges : {"settings.networking.allowedClients", "settings.metrics.allowedClients"}) {
            const nlohmann::json* list = lookupValue(document, ranges);
            if (list == nullptr || !list->is_array() || reportedAtOrAbove(ranges)) continue;
            for (size_t i = 0; i < list->size(); ++i) {
                ClientRange range;
                const std::string at = element(ranges, i);
                if ((*list)[i].is_string() && !parseClientRange((*list)[i].get<std::string>(), range)) {
                    report(at, at + " is not an address range (such as 10.0.0.0/8 or ::1/128)");
                }
            }
        }
        const char* tls = "settings.networking.tls";
        const nlohmann::json* files = lookupValue(document, tls);
        if (files == nullptr || !files->is_object() || reportedAtOrAbove(tls)) return;
        for (const char* file : {"certificate", "key"}) {
            const std::string path = std::string(tls) + "." + file;
            if (reportedAtOrAbove(path)) continue;
            const nlohmann::json* value = lookupValue(document, path);
            if (value == nullptr) {
                report(tls, "missing " + path + " (the daemon does not start with TLS without it)");
            } else if (value->is_string() && value->get_ref<const std::string&>().empty()) {
                report(path, path + " is empty (the daemon does not start with TLS without it)");
            }
        }
        const std::string clientCa = std::string(tls) + ".clientCa";
        if (lookupString(document, clientCa, text) && text.empty() && !reportedAtOrAbove(clientCa)) {
            report(clientCa, clientCa + " is empty (leave it out for TLS without client certificates)");
        }
        int64_t number = 0;
        const std::string timeout = std::string(tls) + ".handshakeTimeoutSecs";
        if (!reportedAtOrAbove(timeout) && lookupInt64(document, timeout, number) && (number < 1 || number > 3600)) {
            report(timeout, timeout + " must lie between 1 and 3600");
        }
    }

    void checkValue(const KnownKey& key, const nlohmann::json& value) {
        const std::string path = key.path;
        const auto wrong = [&](const std::string& at) { report(at, at + ": expected " + typeName(key.type)); };
        int64_t whole = 0;
        switch (key.type) {
            case KeyType::Number:
                if (!(value.is_number() || value.is_boolean())) return wrong(path);
                if (!toInt64(value, whole)) report(path, path + ": number out of range");
                return;
            case KeyType::String:
                if (!value.is_string()) wrong(path);
                return;
            case KeyType::Boolean:
                if (!value.is_boolean()) wrong(path);
                return;
            case KeyType::StringArray:
                if (!value.is_array()) return wrong(path);
                for (size_t i = 0; i < value.size(); ++i) {
                    if (!value[i].is_string()) report(element(path, i), element(path, i) + ": expected a string");
                }
                return;
            case KeyType::LanguageMapping:
                if (!value.is_array()) return wrong(path);
                for (size_t i = 0; i < value.size(); ++i) checkMappingEntry(value[i], element(path, i));
                return;
        }
    }

    void checkMappingEntry(const nlohmann::json& entry, const std::string& at) {
        if (!entry.is_object()) return report(at, at + ": expected an object with \"from\" and \"to\"");
        for (const char* member : {"from", "to"}) {
            const auto found = entry.find(member);
            if (found == entry.end()) {
                report(at, at + ": missing \"" + member + "\"");
            } else if (!found->is_string()) {
                report(at + "." + member, at + "." + member + ": expected a string");
            }
        }
        for (const auto& [name, value] : entry.items()) {
            if (name != "from" && name != "to") report(at + "." + name, "unknown key " + at + "." + name);
        }
    }

    static std::string element(const std::string& path, size_t index) {
        return path + "[" + std::to_string(index) + "]";
    }

    void report(const std::string& path, std::string message) {
        reported_.push_back(path);
        problems_.push_back(shape_.placeOf(path, std::move(message)));
    }
    bool reportedAtOrAbove(const std::string& path) const {
        for (const std::string& done : reported_) {
            if (path == done || (path.size() > done.size() && path.compare(0, done.size(), done) == 0 &&
                                 path[done.size()] == '.')) {
                return true;
            }
        }
        return false;
    }

    const ShapeReader& shape_;
    std::vector<ConfigurationProblem>& problems_;
    std::vector<std::string> reported_;
};

}  // namespace

std::vector<ConfigurationProblem> checkConfigurationText(const std::string& text) {
    std::vector<ConfigurationProblem> problems;
    ShapeReader shape(text, true);
    if (!shape.read()) {
        problems.push_back(shape.problem());
        return problems;
    }
    nlohmann::json document;
    if (!parseConfigurationText(text, document)) {
        problems.push_back(ConfigurationProblem{0, 0, "not one JSON value"});
        return problems;
    }
    if (!document.is_object()) {
        problems.push_back(ConfigurationProblem{1, 1, "the top-level value is not an object"});
        return problems;
    }
    Checker checker(shape, problems);
    checker.walkObject(document, "");
    checker.checkRanges(document);
    checker.checkRequired(document);
    // File order; problems without a place (a key missing from an empty file) come last.
    std::stable_sort(problems.begin(), problems.end(), [](const ConfigurationProblem& a, const ConfigurationProblem& b) {
        const auto order = [](const ConfigurationProblem& p) {
            return std::make_pair(p.line == 0 ? SIZE_MAX : p.line, p.column);
        };
        return order(a) < order(b);
    });
    return problems;
}

std::vector<ConfigurationProblem> checkConfigurationFile(const char* path) {
    std::string text;
    std::string problem;
    if (!readConfigurationFile(path, text, &problem)) return {ConfigurationProblem{0, 0, problem}};
    return checkConfigurationText(text);
}
