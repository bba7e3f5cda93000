#include "aws/EventSigner.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "aws/EventStream.h"

namespace awswire {
namespace {

constexpr int64_t kSigningMs = 1369353600000;  // 2013-05-24T00:00:00Z

std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string fromBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    out.resize(out.size() - padding);
    return out;
}

std::string encodedDateHeader(int64_t ms) {
    std::string out = encodeHeaders({{":date", HeaderValue::timestamp(ms)}});
    EXPECT_EQ(out.size(), 15u);
    return out;
}

// The chunk signature computed the long way, through the public building blocks.
std::string referenceSignature(const std::string& secret, const std::string& region, const std::string& service,
                               int64_t ms, const std::string& prior, std::string_view payload) {
    const std::string date = amzDate(ms);
    const std::string scope = credentialScope(date.substr(0, 8), region, service);
    return signatureHex(deriveSigningKey(secret, date.substr(0, 8), region, service),
                        chunkStringToSign(date, scope, prior, encodedDateHeader(ms), payload));
}

EventMessage decodeOne(std::string_view bytes) {
    EventMessage message;
    std::string error;
    EXPECT_TRUE(decodeMessage(bytes, message, error)) << error;
    return message;
}

std::string audioInner(const std::string& audio) {
    std::string inner;
    encodeAudioEvent(reinterpret_cast<const uint8_t*>(audio.data()), audio.size(), inner);
    return inner;
}

TEST(EventSignerTest, SmithyChunkSignatureVector) {
    const std::string header = fromHex("053a646174650800000167f77d5770");
    const std::string sts =
        chunkStringToSign("20130524T000000Z", "20130524/REGION/SERVICE/aws4_request", "", header, "foo");
    EXPECT_EQ(sts.substr(0, sts.find('\n')), "AWS4-HMAC-SHA256-PAYLOAD");
    EXPECT_EQ(signatureHex(deriveSigningKey("secret", "20130524", "REGION", "SERVICE"), sts),
              "204bb5e2713e95354680e9522986d3ac0304aeafd33397f39e6540ca51ffe226");
}

TEST(EventSignerTest, AudioEventLayout) {
    const std::string inner = audioInner(std::string("\x00\x01\x02\x03", 4));
    EXPECT_EQ(inner.size(), 108u);
    EXPECT_EQ(inner.substr(0, 12), fromHex("0000006c000000585c509ce3"));
    EXPECT_EQ(inner.substr(inner.size() - 8), fromHex("0001020349c9ff94"));
    const EventMessage message = decodeOne(inner);
    ASSERT_EQ(message.headers.size(), 3u);
    EXPECT_EQ(message.headers[0].name, ":content-type");
    EXPECT_EQ(message.headers[1].name, ":event-type");
    EXPECT_EQ(message.headers[2].name, ":message-type");
    EXPECT_EQ(message.headerString(":content-type"), "application/octet-stream");
    EXPECT_EQ(message.headerString(":event-type"), "AudioEvent");
    EXPECT_EQ(message.headerString(":message-type"), "event");
    // Same bytes as the generic encoder would write.
    EXPECT_EQ(inner, encodeMessage(message));
}

TEST(EventSignerTest, ChainedSignaturesAndEndFrame) {
    EventSigner signer("secret", "us-east-1", "transcribe", std::string(64, '0'));
    const std::string inner = audioInner(std::string("\x00\x01\x02\x03", 4));
    std::string out = "prefix";
    signer.signEvent(inner, kSigningMs, out);
    EXPECT_EQ(out.substr(0, 6), "prefix");  // appended, not replaced
    const std::string frame = out.substr(6);
    EXPECT_EQ(signer.priorSignature(), "1fe17facc99dc75900181ccadade66de3442cda312d7b455ac7947b6fcf93357");
    ASSERT_EQ(frame.size(), 191u);
    EXPECT_EQ(frame.substr(187), fromHex("0f863113"));

    const EventMessage outer = decodeOne(frame);
    ASSERT_EQ(outer.headers.size(), 2u);
    EXPECT_EQ(outer.headers[0].name, ":date");
    EXPECT_TRUE(outer.headers[0].value == HeaderValue::timestamp(kSigningMs));
    EXPECT_EQ(outer.headers[1].name, ":chunk-signature");
    EXPECT_TRUE(outer.headers[1].value == HeaderValue::byteArray(fromHex(signer.priorSignature())));
    EXPECT_EQ(outer.payload, inner);
    EXPECT_EQ(frame, encodeMessage(outer));
    // The reference frame was computed with the headers in name order (:chunk-signature
    // first); order carries no meaning and AWS's own example puts :date first, as we do.
    EventMessage sorted = outer;
    std::swap(sorted.headers[0], sorted.headers[1]);
    EXPECT_EQ(encodeMessage(sorted).substr(187), fromHex("2161f4a6"));

    EventSigner moved = std::move(signer);  // the chain and cached key travel with it
    std::string end;
    moved.signEvent({}, kSigningMs, end);
    EXPECT_EQ(moved.priorSignature(), "b158b77eedf80a8765378a8f36e8086b88c0e2666b7e72e1456aaa1a8ec51abb");
    ASSERT_EQ(end.size(), 83u);
    EXPECT_EQ(end.substr(0, 12), fromHex("0000005300000043f5447a58"));
    EXPECT_TRUE(decodeOne(end).payload.empty());
}

TEST(EventSignerTest, MatchesReferenceAcrossSecondsAndDates) {
    // Milliseconds land in :date, seconds in the string to sign; the key changes at midnight UTC.
    const int64_t times[] = {kSigningMs - 1, kSigningMs, kSigningMs + 999, kSigningMs + 1000, kSigningMs + 86400000};
    EventSigner signer("secret", "eu-west-1", "transcribe", "seed");
    std::string prior = "seed";
    std::string out;
    for (int64_t ms : times) {
        const std::string inner = audioInner(std::string(320, static_cast<char>(ms & 0x7f)));
        out.clear();
        signer.signEvent(inner, ms, out);
        prior = referenceSignature("secret", "eu-west-1", "transcribe", ms, prior, inner);
        EXPECT_EQ(signer.priorSignature(), prior) << ms;
        EXPECT_TRUE(decodeOne(out).find(":date")->intValue == ms);
    }
}

TEST(EventSignerTest, DecodesAwsGuideEndFrame) {
    const std::string frame = fromBase64(
        "AAAAUwAAAEP1RHpYBTpkYXRlCAAAAWiXUkMLEDpjaHVuay1zaWduYXR1cmUGACCt6Zy+uymwEK2SrLp/"
        "zVBI5eGn83jdBwCaRUBJA+eaDafqjqI=");
    ASSERT_EQ(frame.size(), 83u);
    EventStreamDecoder decoder;
    for (char c : frame) ASSERT_EQ(decoder.feed(std::string_view(&c, 1)), EventStreamDecoder::Status::Ok);
    ASSERT_TRUE(decoder.hasMessage());
    const EventMessage message = decoder.popMessage();
    EXPECT_EQ(message.find(":date")->intValue, 1548726977291);
    EXPECT_EQ(hexEncode(reinterpret_cast<const uint8_t*>(message.find(":chunk-signature")->bytes.data()), 32),
              "ade99cbebb29b010ad92acba7fcd5048e5e1a7f378dd07009a45404903e79a0d");
    EXPECT_TRUE(message.payload.empty());
}

TEST(EventSignerTest, RefusesOversizedInput) {
    EventSigner signer("secret", "us-east-1", "transcribe", "");
    std::string out = "keep";
    const std::string huge(kMaxMessageSize, 'x');
    EXPECT_THROW(signer.signEvent(huge, kSigningMs, out), std::length_error);
    EXPECT_THROW(encodeAudioEvent(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), out), std::length_error);
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(signer.priorSignature(), "");  // the chain did not advance
}

}  // namespace
}  // namespace awswire
