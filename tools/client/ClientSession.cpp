/*
 * Runs one client session over a ClientConnection. connectTo opens the connection and starts a
 * receiver thread, while the caller's thread sends framed create, PCM and destroy messages. The
 * receiver reads framed messages until the stream ends; it prints transcripts, captions, errors
 * and other JSON, and it collects audio bytes and caption counts per index under mutex_. At the
 * end it sets ended_ and notifies closed_, which linger waits on. finish marks the close as the
 * client's own, shuts the socket so the receiver returns, joins it and closes the connection, so
 * closedByDaemon_ tells whether the daemon ended the stream first.
 */
#include "ClientSession.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "proxy/MessageFraming.h"

namespace {

// Bounds each send, and also the TLS handshake in connectTo.
constexpr int kSendTimeoutMs = 5000;

// readMessage's source: the connection's bytes as they come.
ssize_t receiveFrom(void* context, unsigned char* destination, size_t count) {
    return static_cast<ClientConnection*>(context)->receiveSome(destination, count);
}

std::string trimmed(const std::string& text) {
    // Strips leading spaces only; trailing text is kept as sent.
    const auto start = text.find_first_not_of(' ');
    return start == std::string::npos ? "" : text.substr(start);
}

// A string member, or fallback when it is missing or not a string.
std::string member(const nlohmann::json& object, const char* key, const char* fallback = "") {
    if (!object.is_object()) return fallback;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// The transcript's text, with '|' where a partial's stable part ends. A stable part that is
// not the text's start (which the daemon never sends) is shown apart rather than dropped.
std::string markedText(const nlohmann::json& transcription, const std::string& text, bool final) {
    // A partial "hello world" with stable "hello" prints as "hello| world". A final result is
    // printed without any mark.
    if (final || !transcription.contains("stable") || !transcription["stable"].is_string()) return text;
    const std::string stable = transcription["stable"].get<std::string>();
    if (text.compare(0, stable.size(), stable) == 0) return stable + "|" + text.substr(stable.size());
    return text + " (stable: " + stable + ")";
}

// Speaker runs and personal data, one line each, only those the daemon sent.
void printRecognitionDetails(const nlohmann::json& transcription) {
    if (const auto speakers = transcription.find("speakers"); speakers != transcription.end() && speakers->is_array()) {
        for (const auto& run : *speakers)
            std::printf("  speaker %s: %s\n", member(run, "speaker", "?").c_str(), member(run, "text").c_str());
    }
    const auto entities = transcription.find("personalData");
    // Nothing is printed when personalData is missing, not an array or empty; otherwise one line
    // such as NAME "X", SSN "Y".
    if (entities == transcription.end() || !entities->is_array() || entities->empty()) return;
    std::string line;
    for (const auto& entity : *entities)
        line += (line.empty() ? "" : ", ") + member(entity, "type", "?") + " \"" + member(entity, "text") + "\"";
    std::printf("  personal data: %s\n", line.c_str());
}

}  // namespace

ClientSession::~ClientSession() { finish(); }

bool ClientSession::connectTo(const std::string& host, uint16_t port, const TlsClientOptions& tls,
                              std::string& error) {
    // open_ is set only after a successful open, so finish does nothing when connecting failed.
    if (!connection_.open(host, port, tls, kSendTimeoutMs, error)) return false;
    open_ = true;
    receiver_ = std::thread([this] { receive(); });
    return true;
}

bool ClientSession::sendRaw(uint16_t opCode, const unsigned char* payload, size_t count) {
    // Payloads over kMaxPayload are refused before framing; the header's length field takes count
    // as a uint16_t.
    if (count > kMaxPayload) return false;
    MessageBuffer* buffer = getPooledBuffer();
    buffer->ensureEmptyCapacity(kMessageHeaderSize + count);
    unsigned char header[kMessageHeaderSize];
    buildMessageHeader(header, 0, opCode, 0, static_cast<uint16_t>(count));
    buffer->append(header, sizeof header);
    buffer->append(payload, count);
    const bool sent = connection_.sendAll(buffer->data, buffer->length, kSendTimeoutMs);
    // The buffer goes back to the pool whether or not the send succeeded.
    releasePooledBuffer(buffer);
    return sent;
}

bool ClientSession::sendCreate(const nlohmann::json& request) {
    const std::string text = request.dump();
    return sendRaw(OP_CREATE_PIPEPLINE, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool ClientSession::sendPcm(const unsigned char* bytes, size_t count) {
    // buildMessage adds an empty text prefix and returns null when the message cannot be built.
    MessageBuffer* buffer = buildMessage(OP_PUSH_PIPELINE_PCM, 0, "", bytes, count);
    if (buffer == nullptr) return false;
    const bool sent = connection_.sendAll(buffer->data, buffer->length, kSendTimeoutMs);
    releasePooledBuffer(buffer);
    return sent;
}

bool ClientSession::sendDestroy() { return sendRaw(OP_DESTROY_PIPEPLINE, nullptr, 0); }

void ClientSession::linger(double seconds) {
    UniqueMutexLock lock(mutex_);
    // Returns early once the receiver has set ended_. The predicate also covers an end that came
    // before the wait began.
    closed_.wait_for(lock.native(), std::chrono::duration<double>(seconds),
                     [this]() REQUIRES(mutex_) { return ended_; });
}

void ClientSession::finish() {
    if (!open_) return;
    open_ = false;
    // closing_ is set before the shutdown, so the receiver it wakes does not count the end as the
    // daemon's.
    closing_.store(true);
    connection_.shutdownBoth();
    // The receiver is joined before close, so it never reads from a freed session or a closed
    // descriptor.
    if (receiver_.joinable()) receiver_.join();
    connection_.close();
}

std::map<int, std::string> ClientSession::audioByIndex() {
    MutexLock lock(mutex_);
    return audio_;
}

std::map<int, size_t> ClientSession::captionsByIndex() {
    MutexLock lock(mutex_);
    return captions_;
}

void ClientSession::receive() {
    MessageBuffer* buffer = getPooledBuffer();
    // readMessage returns null at the end of the stream or on a read or framing error, which ends
    // the loop.
    while (MessageHeader* header = readMessage(buffer, receiveFrom, &connection_)) {
        handleMessage(header->opCode, header->index, buffer->data + kMessageHeaderSize,
                      buffer->length - kMessageHeaderSize);
    }
    releasePooledBuffer(buffer);
    if (!closing_.load()) closedByDaemon_.store(true);
    MutexLock lock(mutex_);
    ended_ = true;
    closed_.notify_all();
}

void ClientSession::handleMessage(uint16_t type, uint16_t index, const unsigned char* payload, size_t length) {
    size_t textLength = 0;
    // Every payload starts with a text prefix and one separator byte, and the data begins after
    // them.
    if (!splitTextPrefixed(payload, length, &textLength)) {
        std::printf("[?] message type %u without a text prefix (%zu bytes)\n", type, length);
        return;
    }
    const unsigned char* data = payload + textLength + 1;
    const size_t count = length - textLength - 1;
    if (type == MSG_TYPE_JSON) {
        printJson(std::string(reinterpret_cast<const char*>(data), count), index);
    } else if (type == MSG_TYPE_AUDIO) {
        MutexLock lock(mutex_);
        audio_[index].append(reinterpret_cast<const char*>(data), count);
        std::printf("[audio]      idx %u: +%zu bytes\n", index, count);
    } else {
        std::printf("[?] message type %u, %zu bytes\n", type, count);
    }
    std::fflush(stdout);
}

void ClientSession::printJson(const std::string& text, uint16_t index) {
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object.
    // member then returns fallbacks, so such text is printed raw under [json].
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    const std::string subtype = member(message, "subtype");
    if (subtype == "transcription" && message.contains("transcription") && message["transcription"].is_object()) {
        const auto& t = message["transcription"];
        const bool final = member(t, "stage") == "final";
        // finalResults_ counts both final transcripts and captions.
        if (final) ++finalResults_;
        const std::string identified = member(t, "language");
        // A language the service identified is shown with "(identified)". Without one, the
        // pipeline's languageCode is shown.
        const std::string language = identified.empty() ? member(t, "languageCode", "?") : identified + " (identified)";
        std::printf("[%s] %s: %s\n", final ? "transcript" : "partial   ", language.c_str(),
                    markedText(t, trimmed(member(message, "text")), final).c_str());
        printRecognitionDetails(t);
    } else if (member(message, "type") == "error") {
        std::fprintf(stderr, "error: %s: %s: %s\n", member(message, "service", "?").c_str(),
                     member(message, "error", "?").c_str(), member(message, "message").c_str());
        std::fflush(stderr);
    } else if (subtype == "caption" && message.contains("caption") && message["caption"].is_object()) {
        // Each caption also adds to its index's count under the lock, because the main thread
        // reads the counts through captionsByIndex.
        ++finalResults_;
        {
            MutexLock lock(mutex_);
            ++captions_[index];
        }
        const std::string from = member(message["caption"], "sourceLanguage");
        std::printf("[caption]    %s (idx %u)%s: %s\n", member(message["caption"], "languageCode", "?").c_str(), index,
                    from.empty() ? "" : (" from " + from).c_str(), member(message, "text").c_str());
    } else {
        std::printf("[json]       idx %u: %s\n", index, text.c_str());
    }
}
