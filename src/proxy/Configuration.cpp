/*
 * Reads the daemon's JSON configuration, parses it with a bound on nesting, looks values up by
 * dotted path, reads the start-up settings, and checks a whole file against the table of known
 * keys. readConfigurationFile yields the text; parseConfigurationText first runs it through
 * ShapeReader, a SAX pass that refuses deep nesting and can note where each key stands, and only
 * then builds the document. checkConfigurationText runs that pass with places noted, then a
 * Checker walks the document, checks forms, required keys and the caller's extra problems in that
 * order. Each report hides later reports at or below the same path. Each problem has a line, a
 * column and a level, which refusesStart and problemLine turn into a start decision and log lines.
 */
#include "proxy/Configuration.h"

#include "proxy/ClientAddresses.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

namespace {

// The whole part of a floating-point number, or false when it is not finite or does not
// fit a signed 64-bit integer (converting such a value would be undefined behaviour).
bool truncateToInt64(double number, int64_t& value) {
    // Both bounds are powers of two and so exact as doubles, which lets the range test below be
    // exact.
    constexpr double kLowest = -9223372036854775808.0;  // -2^63, exactly representable
    constexpr double kBeyond = 9223372036854775808.0;   // 2^63
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused together with infinities and values of 2^63 or more.
    if (!(number >= kLowest && number < kBeyond)) return false;
    // The cast truncates toward zero: 3.9 gives 3 and -3.9 gives -3.
    value = static_cast<int64_t>(number);
    return true;
}

// Booleans count as numbers here (true 1, false 0); strings, nulls, arrays and objects give false
// and leave value untouched.
bool toInt64(const nlohmann::json& node, int64_t& value) {
    switch (node.type()) {
        case nlohmann::json::value_t::number_integer:
            value = node.get<int64_t>();
            return true;
        case nlohmann::json::value_t::number_unsigned:
            // Taken unchanged; values above the signed range keep their low 64 bits.
            value = static_cast<int64_t>(node.get<uint64_t>());
            return true;
        // A float is accepted only when its whole part fits; 1e19 fails and value keeps what it
        // had.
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
    // Clamping lets callers pass one past the end, as a parse error at end of text does.
    offset = std::min(offset, text.size());
    // The newline ending the previous line, searched from the byte before offset; npos when offset
    // is on the first line. For "ab\ncd" and offset 4, it finds the newline at 2.
    const size_t lineStart = offset == 0 ? 0 : text.rfind('\n', offset - 1);
    ConfigurationProblem problem;
    problem.line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) + 1;
    // On the first line the column is offset + 1; otherwise it is the distance from the newline.
    // In the "ab\ncd" example, offset 4 gives 4 - 2 = column 2, the 'd'.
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

    // The current byte; base is the start of the text, so at - base is the parser's offset.
    const char* at = nullptr;
    const char* base = nullptr;
    // Shared with the ShapeReader that owns the count; both iterators of a range point at the same
    // counter.
    size_t* consumed = nullptr;

    reference operator*() const { return *at; }
    // Each step publishes the new offset, so by the time a SAX event fires, the counter stands
    // just past the bytes read for it.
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
    // Equality looks only at the position, so the end iterator's counter pointer does not matter
    // for comparisons.
    bool operator==(const CountingIterator& other) const { return at == other.at; }
    bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

// The nlohmann parse error without its "last read" quote of the file (which may hold a
// secret) and without its own position prefix (the problem carries the place).
std::string syntaxMessage(const std::string& what) {
    std::string message = what;
    // The prefix is dropped only when ", column " is followed later by ": "; other messages keep
    // their start.
    const size_t column = message.find(", column ");
    if (column != std::string::npos) {
        const size_t colon = message.find(": ", column);
        if (colon != std::string::npos) message.erase(0, colon + 2);
    }
    // Everything from the quote of the last read bytes to the end is dropped, so no file content
    // reaches the message.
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
    // The reader keeps a reference to text, which must outlive it. With notePlaces false it
    // records no key places and builds no paths.
    ShapeReader(const std::string& text, bool notePlaces) : text_(text), notePlaces_(notePlaces) {}

    // True when the text is one JSON value within the depth bound; problem set otherwise.
    bool read() {
        // Both ends share consumed_, so every step of the parser updates this reader's view of how
        // far it has read.
        CountingIterator first{text_.data(), text_.data(), &consumed_};
        CountingIterator last{text_.data() + text_.size(), text_.data(), &consumed_};
        // The fifth argument (true) makes trailing non-blank text an error; the sixth (false)
        // leaves comments as errors.
        const bool ok = nlohmann::json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false);
        // A failure that no handler explained, for example one without a parse_error call, is
        // still placed where the parser stopped.
        if (!ok && problem_.message.empty()) problem_ = placed(text_, consumed_, "not one JSON value");
        return ok;
    }
    const ConfigurationProblem& problem() const { return problem_; }
    // The place of the key at path, or of its nearest ancestor that has one; line 0 if none.
    ConfigurationProblem placeOf(std::string path, std::string message) const {
        // Climbs from the path towards the root until a noted place is found, cutting at the last
        // '.' or '['. "a.b[0].c" tries "a.b[0]", then "a.b", then "a".
        for (;;) {
            const auto found = places_.find(path);
            if (found != places_.end()) return placed(text_, found->second, std::move(message));
            const size_t cut = path.find_last_of(".[");
            if (cut == std::string::npos) return ConfigurationProblem{0, 0, std::move(message)};
            path.erase(cut);
        }
    }

    // Every scalar event takes the same path bookkeeping, so an array element's place is noted
    // whatever its type.
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    // Returning false from open stops the parse at once, before the document copy could recurse
    // that deep.
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // The key is noted under the path of the enclosing object; key_ keeps it for the value event
    // that follows.
    bool key(string_t& name) override {
        if (notePlaces_ && !open_.empty()) {
            // Top-level members have no parent path and so take the bare name, such as "settings".
            key_ = open_.back().path.empty() ? name : open_.back().path + "." + name;
            places_[key_] = keyStart();
        }
        return true;
    }
    // nlohmann reports the count of bytes read; the byte before that is where the error was seen.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        // Position 0 is kept at 0 so that no unsigned wrap-around happens.
        problem_ = placed(text_, position == 0 ? 0 : position - 1, syntaxMessage(error.what()));
        return false;
    }

private:
    // One open object or array on the path to the value being read.
    struct Container {
        bool array;
        // Counts array elements seen so far, giving the index for the next element's path.
        size_t next;  // index of the next element of an array
        std::string path;
    };

    // The path of the value being read: the last key in an object, the index in an array.
    // An array element's place is its first byte: the parser has read past the end of the
    // previous event (perhaps one byte more, after a number), so blanks and the comma between
    // there and the element are skipped.
    std::string valuePath() {
        // Without place noting, or at the top level, no path is needed, and the empty string is
        // returned.
        if (!notePlaces_ || open_.empty()) return std::string();
        Container& parent = open_.back();
        // An object member's path was already built by key(), so only arrays need work here.
        if (!parent.array) return key_;
        // The index is taken and advanced in one step, so each element gets its own index, from 0
        // upward.
        std::string path = parent.path + "[" + std::to_string(parent.next++) + "]";
        // The scan starts where the last event ended; previousEnd_ is set after every value and
        // bracket.
        size_t start = previousEnd_;
        while (start < text_.size() && text_[start] != '\0' && std::strchr(" \t\r\n,", text_[start]) != nullptr) ++start;
        // Noted before the element's own events, so a nested array or object records its place
        // through this call too.
        places_[path] = start;
        return path;
    }
    // A scalar only moves the bookkeeping forward; it never stops the parse.
    bool value() {
        valuePath();
        // Recorded after the path is built, so the next sibling's scan starts past this value.
        previousEnd_ = consumed_;
        return true;
    }
    bool open(bool array) {
        // The check comes before the push, so at most kMaxConfigurationDepth containers are ever
        // open.
        if (static_cast<int>(open_.size()) >= kMaxConfigurationDepth) {
            // The parser has just consumed the opening bracket, so consumed_ - 1 is that bracket's
            // byte.
            problem_ = placed(text_, consumed_ - 1,
                              "nested deeper than " + std::to_string(kMaxConfigurationDepth) + " levels");
            return false;
        }
        // The container's own path comes from its parent, so a nested container's members are
        // named below it.
        std::string path = valuePath();
        open_.push_back(Container{array, 0, std::move(path)});
        previousEnd_ = consumed_;
        return true;
    }
    // Only well-formed text reaches an end event, so every close matches an earlier open.
    bool close() {
        open_.pop_back();
        previousEnd_ = consumed_;
        return true;
    }
    // The opening quote of the key just read: the parser stands right after its closing quote,
    // and a quote inside a JSON string is always escaped.
    size_t keyStart() const {
        // The search starts at the last byte of the key's content, skipping the closing quote at
        // consumed_ - 1.
        size_t at = consumed_ >= 2 ? consumed_ - 2 : 0;
        while (at > 0) {
            // A quote preceded by an even number of backslashes is a real delimiter: in \\" the
            // two backslashes escape each other, and the quote is the opening one.
            if (text_[at] == '"') {
                size_t slashes = 0;
                while (at > slashes && text_[at - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) return at;
            }
            // If no unescaped quote is found above offset 0, offset 0 is returned, which is where
            // a key opening the text would start.
            --at;
        }
        return at;
    }

    // A reference: the text given to the constructor must outlive the reader.
    const std::string& text_;
    const bool notePlaces_;
    // Written through the counting iterators while the parse runs.
    size_t consumed_ = 0;
    size_t previousEnd_ = 0;  // consumed_ after the last value or bracket
    std::vector<Container> open_;
    std::string key_;
    // Keyed by dotted path, with array indices in brackets; the value is the byte offset of the
    // key's opening quote, or of an array element's first byte.
    std::map<std::string, size_t> places_;
    ConfigurationProblem problem_;
};

}  // namespace

namespace {
// A range exists only when low <= high, so pairing low 1 with this high 0 turns the range test
// off.
constexpr double kAny = 0;  // with low 1: no range
// A high this large marks a lower bound only; numberProblem then reports "must be at least".
constexpr double kUnbounded = 1e300;
}  // namespace

// Each entry names a leaf key by full dotted path, with its type and whether it is needed at
// start, for pipelines or not at all. Number entries also give an inclusive low and high and two
// trailing flags, which numberProblem and checkValue read as whole and strict.
const std::vector<KnownKey> kKnownConfigurationKeys = {
    {"settings.general.maxRunSecs", KeyType::Number, KeyNeed::Start, 0, kMaxRunSecsLimit},
    {"settings.general.drainSecs", KeyType::Number, KeyNeed::Optional, 0, 86400},
    {"settings.metrics.listen", KeyType::String, KeyNeed::Optional},
    {"settings.metrics.allowedClients", KeyType::StringArray, KeyNeed::Optional},
    {"settings.networking.listenPort", KeyType::Number, KeyNeed::Start, 0, 65535, true},
    {"settings.networking.reusePort", KeyType::Boolean, KeyNeed::Optional},
    {"settings.networking.listenAddress", KeyType::String, KeyNeed::Optional},
    {"settings.networking.allowedClients", KeyType::StringArray, KeyNeed::Optional},
    {"settings.networking.tls.certificate", KeyType::String, KeyNeed::Optional},
    {"settings.networking.tls.key", KeyType::String, KeyNeed::Optional},
    {"settings.networking.tls.clientCa", KeyType::String, KeyNeed::Optional},
    {"settings.networking.tls.handshakeTimeoutSecs", KeyType::Number, KeyNeed::Optional, 1, 3600, true},
    {"settings.networking.eventThreads", KeyType::Number, KeyNeed::Optional, 1, 1024, true},
    {"settings.networking.maxConnections", KeyType::Number, KeyNeed::Optional, 1, 10000000, true},
    {"settings.networking.sendQueueBytes", KeyType::Number, KeyNeed::Optional, 65536, 4294967296.0, true},
    {"settings.networking.sendStallSecs", KeyType::Number, KeyNeed::Optional, 1, 3600, true},
    {"settings.networking.messageTimeoutSecs", KeyType::Number, KeyNeed::Optional, 1, 86400, true},
    {"settings.networking.teardownThreads", KeyType::Number, KeyNeed::Optional, 1, 256, true},
    {"settings.aws.logging.level", KeyType::Number, KeyNeed::Optional, 1, kAny, false, false},
    {"settings.aws.authentication.provider", KeyType::String, KeyNeed::Optional},
    {"settings.aws.authentication.accessKey", KeyType::String, KeyNeed::Pipelines},
    {"settings.aws.authentication.secretKey", KeyType::String, KeyNeed::Pipelines},
    {"settings.aws.authentication.sessionToken", KeyType::String, KeyNeed::Optional},
    {"settings.aws.authentication.region", KeyType::String, KeyNeed::Pipelines},
    {"settings.aws.endpointOverride", KeyType::String, KeyNeed::Optional},
    {"settings.aws.replyThreads", KeyType::Number, KeyNeed::Optional, 1, 256, true},
    {"settings.aws.caFile", KeyType::String, KeyNeed::Optional},
    {"settings.aws.synthesis.mapping", KeyType::LanguageMapping, KeyNeed::Optional, 1, kAny, false, false},
    {"settings.aws.transcribe.audioBufferSecs", KeyType::Number, KeyNeed::Optional, 0.1, kUnbounded},
    {"settings.aws.transcribe.responseTimeoutSecs", KeyType::Number, KeyNeed::Optional, 0.1, kUnbounded},
    {"settings.aws.transcribe.maxStreamSecs", KeyType::Number, KeyNeed::Optional, 1, kUnbounded},
    {"settings.aws.transcribe.recognition.stability", KeyType::String, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.vocabulary", KeyType::String, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.vocabularyFilter", KeyType::String, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.vocabularyFilterMethod", KeyType::String, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.languageModel", KeyType::String, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.languages", KeyType::StringArray, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.preferredLanguage", KeyType::String, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.multipleLanguages", KeyType::Boolean, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.speakerLabels", KeyType::Boolean, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.personalData", KeyType::String, KeyNeed::Optional},
    {"settings.aws.transcribe.recognition.personalDataTypes", KeyType::StringArray, KeyNeed::Optional},
    {"settings.aws.translate.requestTimeoutSecs", KeyType::Number, KeyNeed::Optional, 0.001, 86400},
    {"settings.aws.polly.requestTimeoutSecs", KeyType::Number, KeyNeed::Optional, 0.001, 86400},
    {"settings.aws.polly.voicesTimeoutSecs", KeyType::Number, KeyNeed::Optional, 0.1, 86400},
    {"settings.companion.allowedCommands", KeyType::StringArray, KeyNeed::Optional},
};

// Linear search by exact path; intermediate objects such as "settings.aws" are not in the table
// and give null.
const KnownKey* findKnownKey(const std::string& path) {
    for (const KnownKey& key : kKnownConfigurationKeys) {
        if (path == key.path) return &key;
    }
    return nullptr;
}

namespace {

// An entry without numeric bounds has both zero, so 0 <= 0 counts as a range and a number key
// without bounds must be exactly 0.
bool hasRange(const KnownKey& key) { return key.low <= key.high; }

// Why a present value of a number key cannot be used, or "" when it can.
std::string numberProblem(const KnownKey& key, const nlohmann::json& value) {
    // A whole key takes integers and floats without a fraction (3.0 passes, 3.5 fails); booleans
    // are refused there.
    if (key.whole) {
        // Finiteness is tested before trunc, so infinity and NaN count as not whole.
        const bool integral = value.is_number_integer() || value.is_number_unsigned() ||
                              (value.is_number_float() && std::isfinite(value.get<double>()) &&
                               std::trunc(value.get<double>()) == value.get<double>());
        if (!integral) return "expected a whole number";
    } else if (!(value.is_number() || value.is_boolean())) {
        return "expected a number";
    }
    // The value is turned into a double for the range test; whole and number stay zero when no
    // branch applies.
    int64_t whole = 0;
    double number = 0;
    // A float's non-finite value is refused here before any comparison with the bounds.
    if (value.is_number_float()) {
        number = value.get<double>();
        if (!std::isfinite(number)) return "number out of range";
        // Truncated as the daemon reads it (maxRunSecs 2.9 is 2 s).
        if (!key.whole && key.low >= 0 && std::trunc(key.low) == key.low) number = std::trunc(number);
    } else if (value.is_number_unsigned()) {
        // Unsigned values go straight to double, so sizes up to 4294967296 compare exactly.
        number = static_cast<double>(value.get<uint64_t>());
    } else if (toInt64(value, whole)) {
        number = static_cast<double>(whole);
    }
    // Bounds are inclusive: for listenPort, 65535 passes and 65536 fails.
    if (hasRange(key) && (number < key.low || number > key.high)) {
        char low[32];
        char high[32];
        // %.15g prints the bounds without trailing zeros, so 0.1 shows as 0.1 and 65536 as 65536.
        std::snprintf(low, sizeof low, "%.15g", key.low);
        std::snprintf(high, sizeof high, "%.15g", key.high);
        // A key with the unbounded high gets a lower-bound message only, for example "must be at
        // least 0.1".
        return key.high >= kUnbounded ? std::string("must be at least ") + low
                                      : std::string("must lie between ") + low + " and " + high;
    }
    return "";
}

}  // namespace

// True only when the key is present and numberProblem accepts it; value is untouched otherwise.
bool lookupKnownNumber(const nlohmann::json& document, const KnownKey& key, double& value) {
    const nlohmann::json* node = lookupValue(document, key.path);
    // The same test the checker applies, so a value the checker reports is never read here.
    if (node == nullptr || !numberProblem(key, *node).empty()) return false;
    int64_t whole = 0;
    // A float comes back with its fraction; converting it to the setting's type happens at the
    // caller.
    if (node->is_number_float()) {
        value = node->get<double>();
    } else if (node->is_number_unsigned()) {
        value = static_cast<double>(node->get<uint64_t>());
    } else {
        // Integers and booleans go through toInt64, so true yields 1.
        toInt64(*node, whole);
        value = static_cast<double>(whole);
    }
    return true;
}

// Accepts two lower-case letters, one or more hyphen-separated lower-case words, then a hyphen and
// a final group of digits that must end the text.
bool isRegionName(const std::string& text) {
    // The AWS SDKs' partition table matches region names with patterns of this form
    // ("^(us|eu|ap|sa|ca|me|af|il|mx)-\\w+-\\d+$", "^us-gov-\\w+-\\d+$", "^cn-\\w+-\\d+$", ...).
    size_t at = 0;
    // Consumes a run of a to z and returns its length, advancing at.
    const auto letters = [&] {
        const size_t start = at;
        while (at < text.size() && text[at] >= 'a' && text[at] <= 'z') ++at;
        return at - start;
    };
    // Upper case, digits or any other first segment fail here: "EU-west-1" is refused.
    if (letters() != 2) return false;
    // The count of letter words after the first segment; at least one must come before the digits.
    size_t words = 0;
    while (at < text.size() && text[at] == '-') {
        ++at;
        // "eu-west-1" counts "west" as word 1, then meets "1" at the next hyphen.
        if (letters() > 0) {
            ++words;
            continue;
        }
        // The digit group must be non-empty and reach the end: "eu-west-1a" and "eu-west-" fail,
        // and so does "eu-1" (no word).
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // The loop ends without a digit group when text stops after letters or at a non-hyphen:
        // "eu-west" returns false.
        return at > start && at == text.size() && words > 0;
    }
    return false;
}

bool isEndpointUrl(const std::string& text) {
    size_t host = 0;
    // Only one of the two schemes can match a given text, since they differ at the fifth byte.
    for (const char* scheme : {"http://", "https://"}) {
        const size_t length = std::strlen(scheme);
        if (text.size() > length && text.compare(0, length, scheme) == 0) host = length;
    }
    if (host == 0 || text[host] == '/' || text[host] == ':' || text[host] == '?' || text[host] == '#') return false;
    // Any space, control byte or DEL anywhere in the text refuses it; bytes above 0x7f pass.
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

// On failure text is left as it was, and problem, when not null, gets a short reason; on success
// text gets the whole file.
bool readConfigurationFile(const char* path, std::string& text, std::string* problem) {
    const auto fail = [problem](std::string reason) {
        if (problem != nullptr) *problem = std::move(reason);
        return false;
    };
    // A null path fails with a reason rather than reaching open.
    if (path == nullptr) return fail("no file named");
    // Non-blocking, so that opening a FIFO with no writer returns at once instead of
    // holding up start-up; fstat then refuses anything but a regular file.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // errno is read in the same expression as the failing open, before any other call can change
    // it.
    if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    // The closer closes the descriptor on every return below, including each failure.
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat status {};
    // fstat, not stat, so the file examined is the one opened even if the path is replaced
    // meanwhile.
    if (fstat(fd, &status) != 0) return fail(std::string("cannot examine: ") + std::strerror(errno));
    // Directories, FIFOs, devices and sockets are refused here.
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");
    // Waits while another process holds a lock on the file, as the writer of a new version may.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return fail(std::string("cannot lock: ") + std::strerror(errno));
    }
    std::string content;
    // Only a capacity hint: the loop reads until end of file, so a file that grows or shrinks
    // meanwhile is read as it now is.
    content.reserve(static_cast<size_t>(status.st_size));
    // A 64 KiB stack buffer; each read appends what it got, so short reads need no special
    // handling.
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        // A read cut short by a signal is simply retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
        if (got == 0) break;
        content.append(chunk, static_cast<size_t>(got));
    }
    // Released as soon as the content is in memory; the close in the closer also releases it.
    flock(fd, LOCK_UN);
    // Text after a NUL was once dropped unseen, so trailing garbage passed; refuse it.
    const size_t nul = content.find('\0');
    // The place is computed only for the message, so its message argument is left empty.
    if (nul != std::string::npos) {
        const ConfigurationProblem at = placed(content, nul, "");
        return fail("holds a NUL byte at line " + std::to_string(at.line) + ", column " + std::to_string(at.column));
    }
    // Moved only after every check passed, so a failed read never leaves partial text in the
    // caller's string.
    text = std::move(content);
    return true;
}

// document is replaced only on success; on any failure it keeps its old content.
bool parseConfigurationText(const std::string& text, nlohmann::json& document) {
    // The depth is checked before the document is built; the parser itself keeps no stack.
    if (!ShapeReader(text, false).read()) return false;
    // No callback, no exceptions, comments rejected; the lexer skips a leading UTF-8 BOM and
    // the parser rejects anything but white space after the value.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
    // With exceptions off, a failed parse gives a discarded value instead of throwing.
    if (parsed.is_discarded()) return false;
    document = std::move(parsed);
    return true;
}

// The two steps stop at the first failure; no reason is returned, unlike readConfigurationFile
// called with a problem pointer.
bool loadConfiguration(const char* path, nlohmann::json& document) {
    std::string text;
    return readConfigurationFile(path, text) && parseConfigurationText(text, document);
}

// Walks object members one dot-separated name at a time. Brackets are not array steps, so "a[0]"
// is looked up as a member named "a[0]".
const nlohmann::json* lookupValue(const nlohmann::json& document, const std::string& path) {
    const nlohmann::json* node = &document;
    std::string_view rest(path);
    for (;;) {
        // With no dot the whole remainder is the last name.
        const size_t dot = rest.find('.');
        const std::string_view key = rest.substr(0, dot);
        // Any step through a non-object, such as a string where an object was expected, gives
        // null.
        if (!node->is_object()) return nullptr;
        const auto member = node->find(key);
        if (member == node->end()) return nullptr;
        node = &*member;
        // The value is returned whatever its type; callers check the type they need.
        if (dot == std::string_view::npos) return node;
        rest.remove_prefix(dot + 1);
    }
}

// Succeeds for integers, booleans and floats with a whole part in range, with value taking
// toInt64's result.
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

namespace {

// A number key as the table allows it; absent keeps value when the key is optional.
template <typename T>
bool readNumberKey(const nlohmann::json& document, const char* path, T& value, std::string& badKey) {
    // The path must be a table entry; each caller passes a literal from kKnownConfigurationKeys.
    const KnownKey* key = findKnownKey(path);
    double number = 0;
    // An optional key that is absent leaves value at the default the caller put there.
    if (key->need == KeyNeed::Optional && lookupValue(document, path) == nullptr) return true;
    // A needed key that is absent, or any key whose value the table refuses, names the key in
    // badKey.
    if (!lookupKnownNumber(document, *key, number)) {
        badKey = path;
        return false;
    }
    // The conversion to T drops a float's fraction when T is integral.
    value = static_cast<T>(number);
    return true;
}

}  // namespace

// Reads into a fresh StartupSettings and copies it out only on success, so a failure leaves
// settings unchanged and names the bad key.
bool readStartupSettings(const nlohmann::json& document, StartupSettings& settings, std::string& badKey) {
    // Fields the file leaves out keep StartupSettings' own defaults, since readNumberKey skips
    // absent optional keys.
    StartupSettings read;
    // The limit is kept in milliseconds in 32 bits; a longer time used to wrap into a short one.
    if (!readNumberKey(document, "settings.general.maxRunSecs", read.maxRunSecs, badKey) ||
        !readNumberKey(document, "settings.general.drainSecs", read.drainSecs, badKey)) {
        return false;
    }
    // Absent is fine; present but not a string is refused.
    if (lookupValue(document, "settings.metrics.listen") != nullptr &&
        !lookupString(document, "settings.metrics.listen", read.metricsListen)) {
        badKey = "settings.metrics.listen";
        return false;
    }
    // A port beyond 65535 or with a fraction was once cut to another port.
    if (!readNumberKey(document, "settings.networking.listenPort", read.listenPort, badKey)) return false;
    // reusePort has no table number check; it must be a JSON boolean when present, and 0 or 1 are
    // refused.
    if (const nlohmann::json* reuse = lookupValue(document, "settings.networking.reusePort")) {
        if (!reuse->is_boolean()) {
            badKey = "settings.networking.reusePort";
            return false;
        }
        read.reusePort = reuse->get<bool>();
    }
    // Only reached after every key passed, so no partial read escapes.
    settings = read;
    return true;
}

namespace {

// True when path names an object on the way to a known key ("settings.aws").
bool isKnownObject(const std::string& path) {
    // The trailing dot stops "settings.aw" from matching "settings.aws..."; an empty path matches
    // every key.
    const std::string prefix = path.empty() ? std::string() : path + ".";
    for (const KnownKey& key : kKnownConfigurationKeys) {
        // The first key under the prefix is enough; the loop stops at it.
        if (std::string_view(key.path).substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

// Levenshtein distance kept in one row: row[j] is the cost for a[0..i) against b[0..j).
// "listenPrt" against "listenPort" is 1.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous row's value at j - 1, which the current row has already
        // overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // The three choices are deletion, insertion and substitution (free when the bytes
            // match).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known member of parent closest to name, when it is close enough to be a typo.
std::string suggestionFor(const std::string& parent, const std::string& name) {
    // Only members directly under parent are compared: for parent "settings.networking", the
    // member of "settings.networking.tls.key" is "tls".
    const std::string prefix = parent.empty() ? std::string() : parent + ".";
    std::string best;
    // Starting at 3 admits only distances 0 to 2; on a tie the first candidate in table order
    // stays.
    size_t bestDistance = 3;
    for (const KnownKey& key : kKnownConfigurationKeys) {
        std::string_view rest(key.path);
        // Keys outside parent are skipped; the same member can appear several times (tls), which
        // changes nothing.
        if (rest.substr(0, prefix.size()) != prefix) continue;
        rest.remove_prefix(prefix.size());
        const std::string_view member = rest.substr(0, rest.find('.'));
        const size_t distance = editDistance(name, member);
        // Strictly less, so a later candidate at the same distance never replaces an earlier one.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = member;
        }
    }
    return best;
}

// Used only in "expected ..." messages; the fallback is reached only for a value outside the enum.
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

// Collects problems for one document into the caller's vector; reported_ remembers every path
// reported, so later checks skip a key that is already reported or lies under a reported object.
class Checker {
public:
    // Both references must outlive the checker: shape gives each report its place, and problems
    // receives them.
    Checker(const ShapeReader& shape, std::vector<ConfigurationProblem>& problems) : shape_(shape), problems_(problems) {}

    // Each member is classed as a table leaf (value checked), an object on the way to leaves
    // (walked if it is one) or unknown.
    void walkObject(const nlohmann::json& object, const std::string& path) {
        for (const auto& [name, value] : object.items()) {
            const std::string member = path.empty() ? name : path + "." + name;
            // Leaf test first, so a leaf's value is never walked even when it is an object.
            if (const KnownKey* key = findKnownKey(member)) {
                checkValue(*key, value);
            } else if (isKnownObject(member)) {
                // Only a known intermediate name is walked; anything else at that name is reported
                // and not looked into.
                if (value.is_object()) {
                    walkObject(value, member);
                } else {
                    report(member, "expected an object");
                }
            } else {
                // The daemon ignores what it does not know; a typo is still worth a failed check.
                const std::string hint = suggestionFor(path, name);
                // Unknown keys are Errors, not Refusals, so they fail a check without stopping the
                // daemon from starting.
                report(member, "unknown key" + (hint.empty() ? "" : " (did you mean " + hint + "?)"),
                       ProblemLevel::Error);
            }
        }
    }

    // Must run after walkObject and checkForms: a provider they reported (wrong type or unknown
    // name) makes the pipeline keys skipped.
    void checkRequired(const nlohmann::json& document) {
        const nlohmann::json* provider = lookupValue(document, "settings.aws.authentication.provider");
        const std::string name = provider != nullptr && provider->is_string() ? provider->get<std::string>() : "";
        // With the provider chain the keys and the region may come from the environment; with
        // a provider the daemon does not know, missing keys are not the problem.
        const bool skipPipelineKeys = name == "chain" || reportedAtOrAbove("settings.aws.authentication.provider");
        // Every non-optional key not already reported is checked for presence; a key under a
        // reported object is skipped too.
        for (const KnownKey& key : kKnownConfigurationKeys) {
            // An absent provider gives an empty name, so the pipeline keys are then required.
            if (key.need == KeyNeed::Optional || reportedAtOrAbove(key.path)) continue;
            if (skipPipelineKeys && key.need == KeyNeed::Pipelines) continue;
            const bool start = key.need == KeyNeed::Start;
            const char* consequence = start ? "the daemon does not start without it" : "no pipeline can be created without it";
            // A missing start key refuses start; a missing pipeline key is an Error only.
            const ProblemLevel level = start ? ProblemLevel::Refusal : ProblemLevel::Error;
            const nlohmann::json* value = lookupValue(document, key.path);
            // An empty string counts as missing; other wrong types were already reported by
            // walkObject.
            if (value == nullptr) {
                report(key.path, std::string("missing (") + consequence + ")", level);
            } else if (value->is_string() && value->get_ref<const std::string&>().empty()) {
                report(key.path, std::string("empty (") + consequence + ")", level);
            }
        }
        // With "chain", configured credentials are still there but ignored, which is only worth a
        // warning.
        if (name == "chain") {
            for (const char* unused : {"settings.aws.authentication.accessKey", "settings.aws.authentication.secretKey",
                                       "settings.aws.authentication.sessionToken"}) {
                // A credential key already reported, for a wrong type for example, gets no second,
                // weaker report.
                if (lookupValue(document, unused) != nullptr && !reportedAtOrAbove(unused))
                    report(unused, "not used: provider \"chain\" takes the credentials from the environment",
                           ProblemLevel::Warning);
            }
        }
    }

    // The values whose form the daemon checks before it starts.
    void checkForms(const nlohmann::json& document) {
        // One scratch string reused for each key; lookupString overwrites it only when the key is
        // a string.
        std::string text;
        const char* provider = "settings.aws.authentication.provider";
        // Only a string provider is judged here; a non-string one was reported by walkObject and
        // is skipped.
        if (unreported(provider) && lookupString(document, provider, text) && text != "configuration" && text != "chain") {
            report(provider, "unknown provider (\"configuration\" or \"chain\")");
        }
        const char* region = "settings.aws.authentication.region";
        // An empty region passes here; checkRequired reports it as empty.
        if (unreported(region) && lookupString(document, region, text) && !text.empty() && !isRegionName(text)) {
            report(region, "not a region name such as eu-west-1 (lower-case letters, digits and hyphens, no blanks)");
        }
        const char* endpoint = "settings.aws.endpointOverride";
        // Any present string must be a URL: an empty endpoint is refused too, unlike the region.
        if (unreported(endpoint) && lookupString(document, endpoint, text) && !isEndpointUrl(text)) {
            report(endpoint, "not a URL such as https://host or http://127.0.0.1:4566 (the scheme is required)");
        }
        const char* caFile = "settings.aws.caFile";
        // Only the empty string is refused; whether the file exists is not checked.
        if (unreported(caFile) && lookupString(document, caFile, text) && text.empty()) {
            report(caFile, "empty (leave it out to trust the system's certificates)");
        }
        checkClientSide(document);
    }

    // Problems found by the caller's further checks.
    void add(const std::vector<KeyProblem>& found) {
        // Caller problems about keys already reported, or under a reported path, are dropped, so
        // each place gets its most basic report.
        for (const KeyProblem& problem : found) {
            // The caller's own level is kept for each problem.
            if (unreported(problem.key)) report(problem.key, problem.reason, problem.level);
        }
    }

    // The negation of reportedAtOrAbove, for readability at call sites.
    bool unreported(const std::string& path) const { return !reportedAtOrAbove(path); }

private:
    // The listening address, the allowed ranges and the TLS keys as the daemon reads them.
    void checkClientSide(const nlohmann::json& document) {
        std::string text;
        IpAddress address;
        const char* listen = "settings.networking.listenAddress";
        // Only a string address is parsed; other types were reported by checkValue.
        if (unreported(listen) && lookupString(document, listen, text) && !parseIpAddress(text, address)) {
            report(listen, "not an IPv4 or IPv6 address (such as 0.0.0.0, ::1 or ::)");
        }
        // Both lists have the same form and share one loop.
        for (const char* ranges : {"settings.networking.allowedClients", "settings.metrics.allowedClients"}) {
            const nlohmann::json* list = lookupValue(document, ranges);
            // A list reported as a whole (not an array) is skipped; reports about single elements
            // do not stop the others being parsed.
            if (list == nullptr || !list->is_array() || !unreported(ranges)) continue;
            for (size_t i = 0; i < list->size(); ++i) {
                ClientRange range;
                // Non-string elements are skipped here, since checkValue reported each one.
                if ((*list)[i].is_string() && !parseClientRange((*list)[i].get<std::string>(), range)) {
                    report(element(ranges, i), "not an address range (such as 10.0.0.0/8 or ::1/128)");
                }
            }
        }
        // A tls object means TLS is wanted, so certificate and key become needed; without it TLS
        // is off and nothing is checked.
        const char* tls = "settings.networking.tls";
        const nlohmann::json* files = lookupValue(document, tls);
        // A tls value that is not an object was reported by walkObject, and the file keys are not
        // looked at then.
        if (files == nullptr || !files->is_object() || reportedAtOrAbove(tls)) return;
        // Missing and empty are refusals (the report default), as start fails without these files.
        for (const char* file : {"certificate", "key"}) {
            const std::string path = std::string(tls) + "." + file;
            if (reportedAtOrAbove(path)) continue;
            const nlohmann::json* value = lookupValue(document, path);
            if (value == nullptr) {
                report(path, "missing (the daemon does not start with TLS without it)");
            } else if (value->is_string() && value->get_ref<const std::string&>().empty()) {
                report(path, "empty (the daemon does not start with TLS without it)");
            }
        }
        // clientCa stays optional; only an empty string is refused.
        const std::string clientCa = std::string(tls) + ".clientCa";
        // A non-string clientCa fails lookupString and was reported by checkValue already.
        if (lookupString(document, clientCa, text) && text.empty() && unreported(clientCa)) {
            report(clientCa, "empty (leave it out for TLS without client certificates)");
        }
    }

    // Checks one table leaf's value by its type; every report for this key uses one level.
    void checkValue(const KnownKey& key, const nlohmann::json& value) {
        const std::string path = key.path;
        // A strict key refuses start when wrong; the others are Errors.
        const ProblemLevel level = key.strict ? ProblemLevel::Refusal : ProblemLevel::Error;
        const auto wrong = [&](const std::string& at) { report(at, std::string("expected ") + typeName(key.type), level); };
        // Each case returns at once, so a key gets at most its own reports from here.
        switch (key.type) {
            case KeyType::Number:
                if (const std::string problem = numberProblem(key, value); !problem.empty()) report(path, problem, level);
                return;
            case KeyType::String:
                if (!value.is_string()) wrong(path);
                return;
            case KeyType::Boolean:
                if (!value.is_boolean()) wrong(path);
                return;
            case KeyType::StringArray:
                // A non-array is one report at the key's path; its elements are not looked at
                // then.
                if (!value.is_array()) return wrong(path);
                for (size_t i = 0; i < value.size(); ++i) {
                    if (!value[i].is_string()) report(element(path, i), "expected a string", level);
                }
                return;
            case KeyType::LanguageMapping:
                if (!value.is_array()) return wrong(path);
                // Each entry is reported under its own index, such as
                // "settings.aws.synthesis.mapping[2]".
                for (size_t i = 0; i < value.size(); ++i) checkMappingEntry(value[i], element(path, i), level);
                return;
        }
    }

    // An entry must be an object with string members "from" and "to" and nothing else.
    void checkMappingEntry(const nlohmann::json& entry, const std::string& at, ProblemLevel level) {
        // A non-object entry gets one report and nothing more about it.
        if (!entry.is_object()) return report(at, "expected an object with \"from\" and \"to\"", level);
        for (const char* member : {"from", "to"}) {
            const auto found = entry.find(member);
            // A missing member is reported at the entry's path, since the member itself has no
            // place in the text.
            if (found == entry.end()) {
                report(at, std::string("missing \"") + member + "\"", level);
            } else if (!found->is_string()) {
                report(at + "." + member, "expected a string", level);
            }
        }
        // Extra members are Errors whatever level the entry uses.
        for (const auto& [name, value] : entry.items()) {
            if (name != "from" && name != "to") report(at + "." + name, "unknown key", ProblemLevel::Error);
        }
    }

    // The bracket form matches the paths ShapeReader notes for array elements.
    static std::string element(const std::string& path, size_t index) {
        return path + "[" + std::to_string(index) + "]";
    }

    // Refusal is the default; the path is recorded before the place is looked up, so any check
    // after this one sees it as reported.
    void report(const std::string& path, const std::string& reason, ProblemLevel level = ProblemLevel::Refusal) {
        reported_.push_back(path);
        // The message starts with the full path; the place is the key's own or its nearest noted
        // ancestor's.
        ConfigurationProblem problem = shape_.placeOf(path, path + ": " + reason);
        problem.level = level;
        problems_.push_back(std::move(problem));
    }
    // Covers the path itself and anything below it: "settings.aws" covers "settings.aws.caFile"
    // and "settings.aws[0]" but not "settings.awsx".
    bool reportedAtOrAbove(const std::string& path) const {
        for (const std::string& done : reported_) {
            // The byte after the prefix must be '.' or '[', so a shared name prefix is not enough.
            if (path == done || (path.size() > done.size() && path.compare(0, done.size(), done) == 0 &&
                                 (path[done.size()] == '.' || path[done.size()] == '['))) {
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

// Returns every problem found, in file order; an empty result means nothing was found. more, when
// set, adds the caller's own checks on the parsed document.
std::vector<ConfigurationProblem> checkConfigurationText(const std::string& text, const DocumentCheck& more) {
    std::vector<ConfigurationProblem> problems;
    // This pass notes places; parseConfigurationText below runs its own pass without them.
    ShapeReader shape(text, true);
    // A syntax or depth problem is the only report, since nothing else can be checked without a
    // document.
    if (!shape.read()) {
        problems.push_back(shape.problem());
        return problems;
    }
    nlohmann::json document;
    // Reached only if the second parse fails after the first pass succeeded; there is then no
    // place to give.
    if (!parseConfigurationText(text, document)) {
        problems.push_back(ConfigurationProblem{0, 0, "not one JSON value"});
        return problems;
    }
    if (!document.is_object()) {
        problems.push_back(ConfigurationProblem{1, 1, "the top-level value is not an object"});
        return problems;
    }
    // The checker writes into problems directly; the order of the calls below decides which check
    // reports a key first.
    Checker checker(shape, problems);
    // Types and unknown keys come first, so the later checks skip values whose type is wrong.
    checker.walkObject(document, "");
    // Runs before checkRequired, so an unknown provider it reports makes the pipeline keys skipped
    // there.
    checker.checkForms(document);
    checker.checkRequired(document);
    // A default-constructed DocumentCheck is skipped.
    if (more) {
        std::vector<KeyProblem> found;
        more(document, found);
        checker.add(found);
    }
    // File order; problems without a place (a key missing from an empty file) come last.
    std::stable_sort(problems.begin(), problems.end(), [](const ConfigurationProblem& a, const ConfigurationProblem& b) {
        const auto order = [](const ConfigurationProblem& p) {
            // A stable sort keeps report order among problems at the same place.
            return std::make_pair(p.line == 0 ? SIZE_MAX : p.line, p.column);
        };
        return order(a) < order(b);
    });
    return problems;
}

// A file that cannot be read gives a single problem without a place, holding
// readConfigurationFile's reason.
std::vector<ConfigurationProblem> checkConfigurationFile(const char* path, const DocumentCheck& more) {
    std::string text;
    std::string problem;
    if (!readConfigurationFile(path, text, &problem)) return {ConfigurationProblem{0, 0, problem}};
    return checkConfigurationText(text, more);
}

// Start is refused by any problem at Refusal level; Errors and Warnings alone allow it.
bool refusesStart(const std::vector<ConfigurationProblem>& problems) {
    return std::any_of(problems.begin(), problems.end(),
                       [](const ConfigurationProblem& p) { return p.level == ProblemLevel::Refusal; });
}

// Formats "file:line:column: message", or "file: warning: message" without a place. For example,
// "conf.json:3:5: settings.networking.listenPort: must lie between 0 and 65535".
std::string problemLine(const char* path, const ConfigurationProblem& problem) {
    std::string line = path != nullptr ? path : "(no configuration file specified)";
    if (problem.line != 0) line += ":" + std::to_string(problem.line) + ":" + std::to_string(problem.column);
    line += ": ";
    // Only warnings are marked; Errors and Refusals print the message bare.
    if (problem.level == ProblemLevel::Warning) line += "warning: ";
    return line + problem.message;
}
