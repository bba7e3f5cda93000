/*
 * Checks the SigV4 signing and verifying functions against two sources: a signing suite read from
 * VQX_TESTDATA_DIR/sigv4, run as one parameterized test per subfolder that holds a
 * header-signature.txt, and a fixed table of known vectors that needs no folder. Each suite case
 * parses request.txt into a SigningRequest, takes credentials, region, service, time and options
 * from context.json, signs, and compares the canonical request, string to sign and signature with
 * the expected files. It then feeds the signed request to parseAuthorizationHeader and
 * verifyRequest. Smaller tests pin down canonicalUri, canonicalQuery, header folding, amzDate,
 * re-signing, header parsing and tamper detection.
 */
#include "aws/SigV4.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace awswire {
namespace {

namespace fs = std::filesystem;

// Secret shared by the suite defaults and the known vectors; the vector test also checks that it
// never appears in the canonical request or the string to sign.
const char* const kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr int64_t kSuiteTimeMs = 1440938160000;  // 2015-08-30T12:36:00Z

// Defaults for every signing test: suite cases overwrite each field from context.json, while the
// known vectors change only the session token.
SigningParams suiteParams() {
    SigningParams params;
    params.accessKeyId = "AKIDEXAMPLE";
    params.secretKey = kSecret;
    params.region = "us-east-1";
    params.service = "service";
    params.epochMs = kSuiteTimeMs;
    return params;
}

// ---- AWS's signing suite, read from VQX_TESTDATA_DIR/sigv4/<case>/ ----------------------

fs::path suiteDir() { return fs::path(VQX_TESTDATA_DIR) / "sigv4"; }

// Reads in binary so line endings and trailing newlines stay byte-exact for the comparisons with
// the expected files; a file that cannot be opened gives an empty text.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The body is kept apart because the SigningRequest carries only its hash.
struct ParsedRequest {
    SigningRequest request;
    std::string body;
};

// request.txt is an HTTP/1.1 request; the target may hold raw spaces and UTF-8, and a
// header line starting with whitespace continues the previous value.
ParsedRequest parseRequestText(const std::string& text) {
    // The request line is split at its first and last space so the target keeps inner spaces: "GET
    // /example space/ HTTP/1.1" gives method GET and target "/example space/".
    ParsedRequest parsed;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    const size_t firstSpace = line.find(' ');
    const size_t lastSpace = line.rfind(' ');
    parsed.request.method = line.substr(0, firstSpace);
    const std::string target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    // Only the first '?' separates path from query; a target without one leaves the query empty.
    const size_t question = target.find('?');
    parsed.request.path = target.substr(0, question);
    if (question != std::string::npos) parsed.request.query = target.substr(question + 1);
    while (std::getline(in, line) && !line.empty()) {
        // A continuation line is appended with its leading whitespace after a newline; the
        // signer's header folding is what turns that run into a single space.
        if ((line[0] == ' ' || line[0] == '\t') && !parsed.request.headers.empty()) {
            parsed.request.headers.back().second += "\n" + line;
            continue;
        }
        // Names and values split at the first colon, so the value keeps its leading space and any
        // later colons; trimming is left to canonicalization.
        const size_t colon = line.find(':');
        parsed.request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    // Everything after the blank line that ends the headers is the body, hashed later as the
    // payload.
    std::ostringstream rest;
    rest << in.rdbuf();
    parsed.body = rest.str();
    return parsed;
}

// "2015-08-30T12:36:00Z" in milliseconds since the epoch.
int64_t parseIsoTimestamp(const std::string& text) {
    using namespace std::chrono;
    // Fixed offsets: for "2015-08-30T12:36:00Z" year is 2015, month 08, day 30, then 12:36:00,
    // giving 16677 days plus 45360 s, i.e. 1440938160000 ms, which equals kSuiteTimeMs. Fractional
    // seconds and offsets other than Z are not read.
    const int y = std::stoi(text.substr(0, 4));
    const unsigned mo = std::stoul(text.substr(5, 2)), d = std::stoul(text.substr(8, 2));
    const sys_days day{year{y} / month{mo} / d};
    const seconds time = hours{std::stoi(text.substr(11, 2))} + minutes{std::stoi(text.substr(14, 2))} +
                         seconds{std::stoi(text.substr(17, 2))};
    return duration_cast<milliseconds>(day.time_since_epoch() + time).count();
}

// Cases are the subfolders holding a header-signature.txt; the error_code form means a missing
// folder yields an empty list instead of throwing.
std::vector<std::string> suiteCases() {
    std::vector<std::string> cases;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(suiteDir(), ec)) {
        if (fs::exists(entry.path() / "header-signature.txt")) cases.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so sorting keeps test order and names stable between runs.
    std::sort(cases.begin(), cases.end());
    return cases;
}

class SigV4SuiteTest : public ::testing::TestWithParam<std::string> {};
// With no suite folder the list is empty and no cases are instantiated; this macro keeps gtest
// from reporting that as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SigV4SuiteTest);

TEST_P(SigV4SuiteTest, MatchesCanonicalRequestStringToSignAndSignature) {
    const fs::path dir = suiteDir() / GetParam();
    const nlohmann::json context = nlohmann::json::parse(readFile(dir / "context.json"));
    ParsedRequest parsed = parseRequestText(readFile(dir / "request.txt"));

    SigningParams params = suiteParams();
    params.accessKeyId = context["credentials"]["access_key_id"];
    params.secretKey = context["credentials"]["secret_access_key"];
    params.region = context["region"];
    params.service = context["service"];
    params.epochMs = parseIsoTimestamp(context["timestamp"]);
    // Path normalization is on unless the case's context turns it off.
    params.normalizePath = context.value("normalize", true);
    // A token the context leaves out of the signature is attached after signing.
    if (context["credentials"].contains("token") && !context.value("omit_session_token", false)) {
        params.sessionToken = context["credentials"]["token"];
    }
    // The expected texts hash the exact body bytes read from request.txt.
    parsed.request.payloadHash = sha256Hex(parsed.body);
    // Added before signing so the header is listed among the signed headers, as the expected
    // canonical request requires.
    if (context.value("sign_body", false)) {
        parsed.request.headers.emplace_back("X-Amz-Content-Sha256", parsed.request.payloadHash);
    }
    // A copy from before signing, used only for the header count at the end.
    const SigningRequest unsigned_ = parsed.request;

    const SignatureResult result = signRequest(parsed.request, params);
    EXPECT_EQ(result.canonicalRequest, readFile(dir / "header-canonical-request.txt"));
    EXPECT_EQ(result.stringToSign, readFile(dir / "header-string-to-sign.txt"));
    EXPECT_EQ(result.signature, readFile(dir / "header-signature.txt"));
    // The signed-request file writes the header with no space after the colon, so the search
    // matches that form.
    EXPECT_NE(readFile(dir / "header-signed-request.txt").find("Authorization:" + result.authorization),
              std::string::npos);

    // The verifier, fed what a server receives, reaches the same texts.
    AuthorizationHeader auth;
    ASSERT_TRUE(parseAuthorizationHeader(result.authorization, auth));
    // The verifier gets the request after signing, Authorization and X-Amz-Date included, as a
    // server would receive it.
    const VerifyResult verified =
        verifyRequest(parsed.request, auth, params.secretKey, result.amzDate, params.normalizePath);
    EXPECT_TRUE(verified.ok);
    EXPECT_EQ(verified.canonicalRequest, result.canonicalRequest);
    // Signing adds exactly X-Amz-Date and Authorization, plus X-Amz-Security-Token when a token is
    // set: three headers become five, or six with a token.
    EXPECT_EQ(unsigned_.headers.size() + 2 + (params.sessionToken.empty() ? 0 : 1), parsed.request.headers.size());
}

// Test names may hold only letters, digits and underscores, so each '-' in a folder name becomes
// '_'.
INSTANTIATE_TEST_SUITE_P(Aws, SigV4SuiteTest, ::testing::ValuesIn(suiteCases()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(SigV4SuitePresenceTest, SuiteFolderIsReadable) {
    // Skips rather than fails when the vectors are absent; when present, at least 30 cases must be
    // found so a partly emptied folder is noticed.
    if (!fs::exists(suiteDir())) GTEST_SKIP() << "no SigV4 vectors at " << suiteDir();
    EXPECT_GE(suiteCases().size(), 30u);
}

// ---- vectors quoted in the protocol notes (run without the suite folder) -----------------

struct KnownVector {
    const char* name;
    SigningRequest request;
    std::string sessionToken;
    const char* signedHeaders;
    const char* canonicalHash;  // "" when not given
    const char* signature;
};

// Each vector signs with the suite defaults plus its token, then checks the signed header list,
// the canonical request hash when one is given, the signature and the whole Authorization header.
TEST(SigV4Test, KnownSignatures) {
    const std::string emptyHash = sha256Hex("");
    const std::string formHash = sha256Hex("Param1=value1");
    const std::vector<KnownVector> vectors = {
        {"get-vanilla", {"GET", "/", "", {{"Host", "example.amazonaws.com"}}, emptyHash}, "", "host;x-amz-date",
         "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"post-vanilla", {"POST", "/", "", {{"Host", "example.amazonaws.com"}}, emptyHash}, "", "host;x-amz-date",
         "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87",
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"session-token", {"GET", "/", "", {{"Host", "example.amazonaws.com"}}, emptyHash},
         "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267", "host;x-amz-date;x-amz-security-token",
         "067b36aa60031588cea4a4cde1f21215227a047690c72247f1d70b32fbbfad2b",
         "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
        {"header-value-trim",
         {"GET", "/", "",
          {{"Host", "example.amazonaws.com"}, {"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
          emptyHash},
         "", "host;my-header1;my-header2;x-amz-date",
         "a726db9b0df21c14f559d0a978e563112acb1b9e05476f0a6a1c7d68f28605c7",
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"query-order-encoded",
         {"GET", "/", "Param-3=Value3&Param=Value2&%E1%88%B4=Value1", {{"Host", "example.amazonaws.com"}}, emptyHash},
         "", "host;x-amz-date", "868294f5c38bd141c4972a373a76654f1418a8e4fc18b2e7903ae45e8ae0ec71",
         "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"},
        {"form-urlencoded",
         {"POST", "/", "",
          {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "example.amazonaws.com"}},
          formHash},
         "", "content-type;host;x-amz-date", "", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
        {"form-urlencoded-signed-body",
         {"POST", "/", "",
          {{"Content-Type", "application/x-www-form-urlencoded"},
           {"Host", "example.amazonaws.com"},
           {"Content-Length", "13"},
           {"x-amz-content-sha256", formHash}},
          formHash},
         "", "content-length;content-type;host;x-amz-content-sha256;x-amz-date",
         "b1edd1d03544c25390e32085d55b57acc9a3961bb59415ff86c45c3d89d16cfb",
         "d3875051da38690788ef43de4db0d8f280229d82040bfac253562e56c3f20e0b"},
        {"space-normalized", {"GET", "/example space/", "", {{"Host", "example.amazonaws.com"}}, emptyHash}, "",
         "host;x-amz-date", "", "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        SigningRequest request = v.request;
        SigningParams params = suiteParams();
        params.sessionToken = v.sessionToken;
        const SignatureResult result = signRequest(request, params);
        EXPECT_EQ(result.signedHeaders, v.signedHeaders);
        // An empty canonicalHash means the vector gives only the signature, so the hash check is
        // skipped.
        if (*v.canonicalHash != '\0') {
            EXPECT_EQ(sha256Hex(result.canonicalRequest), v.canonicalHash);
        }
        EXPECT_EQ(result.signature, v.signature);
        EXPECT_EQ(result.authorization, std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/"
                                                     "service/aws4_request, SignedHeaders=") +
                                            v.signedHeaders + ", Signature=" + v.signature);
        EXPECT_EQ(result.canonicalRequest.find(kSecret), std::string::npos);
        EXPECT_EQ(result.stringToSign.find(kSecret), std::string::npos);
    }
    // Checks key derivation alone, independent of any request, so a failure here separates a key
    // fault from a canonicalization fault.
    EXPECT_EQ(hexEncode(deriveSigningKey(kSecret, "20150830", "us-east-1", "service")),
              "938127b5336810ddb6a5d6af445fcac9e371f9ed418ed386b022aed82901be75");
}

// Normalization drops empty segments and ".", resolves "..", drops ".." above the root ("/../../x"
// gives "/x"), keeps a trailing slash and maps "" to "/"; encoding follows, so "%" in an already
// encoded path becomes "%25".
TEST(SigV4Test, CanonicalUriNormalisesThenEncodes) {
    struct Case {
        const char* path;
        bool normalize;
        const char* expected;
    };
    const Case cases[] = {
        {"", true, "/"},
        {"/", true, "/"},
        {"//example//", true, "/example/"},
        {"/./", true, "/"},
        {"/./example", true, "/example"},
        {"/example1/example2/../..", true, "/"},
        {"/a/b/..", true, "/a"},
        {"/../../x", true, "/x"},
        {"/v1/voices", true, "/v1/voices"},
        {"/stream-transcription", true, "/stream-transcription"},
        {"/example space/", true, "/example%20space/"},
        {"/\xe1\x88\xb4", true, "/%E1%88%B4"},
        {"/a%20b", true, "/a%2520b"},  // the wire form is encoded once more
        {"/example/..", false, "/example/.."},
        {"//example//", false, "//example//"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalUri(c.path, c.normalize, true), c.expected) << c.path;
    }
    // With the last argument false the second encoding is skipped and "/a%20b" passes through
    // unchanged, unlike the "/a%2520b" row above.
    EXPECT_EQ(canonicalUri("/a%20b", true, false), "/a%20b");
}

// Pairs sort by encoded name, then value, as plain strings: "a=1&a=10&a=2" because "10" sorts
// before "2". Empty pairs vanish, a bare name gets "=", and a malformed escape has its "%" encoded
// as "%25".
TEST(SigV4Test, CanonicalQuerySortsByEncodedNameThenValue) {
    const std::pair<const char*, const char*> cases[] = {
        {"Param-3=Value3&Param=Value2&%E1%88%B4=Value1", "%E1%88%B4=Value1&Param=Value2&Param-3=Value3"},
        {"b=2&a=&c", "a=&b=2&c="},
        {"a=2&a=1&a=10", "a=1&a=10&a=2"},
        {"a=x y+z/=", "a=x%20y%2Bz%2F%3D"},
        {"Text=a%3Db&&", "Text=a%3Db"},
        {"bad=%zz%4", "bad=%25zz%254"},
        {"", ""},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(canonicalQuery(raw), expected) << raw;
}

// Repeated names match case-insensitively and join with a comma in request order; whitespace runs,
// tab and newline included, fold to one space and ends are trimmed, so a value of only spaces
// becomes empty.
TEST(SigV4Test, CanonicalHeadersFoldWhitespaceAndJoinRepeats) {
    SigningRequest request{"GET", "/", "", {{"My-Header1", "value4"}, {"HOST", "h"}, {"my-header1", " a \t\n  b "},
                                            {"Empty", "   "}},
                           "HASH"};
    // Canonical layout: method, path, query, one line per signed header, a blank line, the signed
    // list, then the payload hash.
    EXPECT_EQ(canonicalRequest(request, {"empty", "host", "my-header1"}),
              "GET\n/\n\nempty:\nhost:h\nmy-header1:value4,a b\n\nempty;host;my-header1\nHASH");
    // A signed name the request lacks still gets its line, so verification fails.
    EXPECT_EQ(canonicalRequest(request, {"x-missing"}), "GET\n/\n\nx-missing:\n\nx-missing\nHASH");
}

// Negative times round down to the earlier second: -1 ms gives 23:59:59 on the last day of 1969.
TEST(SigV4Test, AmzDateFormatsUtc) {
    EXPECT_EQ(amzDate(kSuiteTimeMs), "20150830T123600Z");
    EXPECT_EQ(amzDate(1369353600000), "20130524T000000Z");
    EXPECT_EQ(amzDate(1548726977291), "20190129T015617Z");
    EXPECT_EQ(amzDate(0), "19700101T000000Z");
    EXPECT_EQ(amzDate(-1), "19691231T235959Z");
    EXPECT_EQ(amzDate(4102444799999), "20991231T235959Z");
    EXPECT_EQ(credentialScope("20150830", "us-east-1", "transcribe"), "20150830/us-east-1/transcribe/aws4_request");
}

// Signing the same request twice, a minute apart, must leave one copy each of the date,
// Authorization and token headers, holding the second signing's values (12:37:00).
TEST(SigV4Test, ResigningReplacesSigningHeaders) {
    SigningRequest request{"POST", "/", "", {{"Host", "example.amazonaws.com"}}, sha256Hex("")};
    SigningParams params = suiteParams();
    params.sessionToken = "token";
    signRequest(request, params);
    params.epochMs += 60000;
    const SignatureResult second = signRequest(request, params);
    int dates = 0, auths = 0, tokens = 0;
    for (const auto& [name, value] : request.headers) {
        dates += name == "X-Amz-Date";
        auths += name == "Authorization";
        tokens += name == "X-Amz-Security-Token";
        if (name == "X-Amz-Date") {
            EXPECT_EQ(value, "20150830T123700Z");
        }
        if (name == "Authorization") {
            EXPECT_EQ(value, second.authorization);
        }
    }
    EXPECT_EQ(dates, 1);
    EXPECT_EQ(auths, 1);
    EXPECT_EQ(tokens, 1);
    EXPECT_EQ(second.signedHeaders, "host;x-amz-date;x-amz-security-token");
}

TEST(SigV4Test, ParsesAuthorizationHeader) {
    const std::string sig(64, 'a');
    AuthorizationHeader auth;
    ASSERT_TRUE(parseAuthorizationHeader("AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/transcribe/aws4_request, "
                                         "SignedHeaders=host;x-amz-date, Signature=" + sig,
                                         auth));
    EXPECT_EQ(auth.accessKeyId, "AKID");
    EXPECT_EQ(auth.dateStamp, "20150830");
    EXPECT_EQ(auth.region, "us-east-1");
    EXPECT_EQ(auth.service, "transcribe");
    EXPECT_EQ(auth.signedHeaders, (std::vector<std::string>{"host", "x-amz-date"}));
    EXPECT_EQ(auth.signature, sig);
    // Spacing around the parts varies between clients.
    EXPECT_TRUE(parseAuthorizationHeader(
        "AWS4-HMAC-SHA256 Credential=A/20150830/r/s/aws4_request,SignedHeaders=:authority;host,Signature=" + sig,
        auth));
    // Pseudo-header names with a leading colon are kept as sent.
    EXPECT_EQ(auth.signedHeaders.front(), ":authority");

    const std::string good = "Credential=A/20150830/r/s/aws4_request, SignedHeaders=host, Signature=" + sig;
    // Each bad value differs from a valid header in one way: empty, no parts, another algorithm,
    // no space after the algorithm, no Signature, a scope not ending in aws4_request, a 7-digit
    // date, a missing service, an empty key id, an empty or blank signed list, 63 hex digits,
    // uppercase hex, a repeated Signature, or an unknown part.
    const std::string bad[] = {
        "",
        "AWS4-HMAC-SHA256",
        "AWS4-HMAC-SHA1 " + good,
        "AWS4-HMAC-SHA256" + good,
        "AWS4-HMAC-SHA256 Credential=A/20150830/r/s/aws4_request, SignedHeaders=host",
        "AWS4-HMAC-SHA256 Credential=A/20150830/r/s/other, SignedHeaders=host, Signature=" + sig,
        "AWS4-HMAC-SHA256 Credential=A/2015083/r/s/aws4_request, SignedHeaders=host, Signature=" + sig,
        "AWS4-HMAC-SHA256 Credential=A/20150830/r/aws4_request, SignedHeaders=host, Signature=" + sig,
        "AWS4-HMAC-SHA256 Credential=/20150830/r/s/aws4_request, SignedHeaders=host, Signature=" + sig,
        "AWS4-HMAC-SHA256 Credential=A/20150830/r/s/aws4_request, SignedHeaders=host;;x, Signature=" + sig,
        "AWS4-HMAC-SHA256 Credential=A/20150830/r/s/aws4_request, SignedHeaders=, Signature=" + sig,
        "AWS4-HMAC-SHA256 Credential=A/20150830/r/s/aws4_request, SignedHeaders=host, Signature=" + sig.substr(1),
        "AWS4-HMAC-SHA256 Credential=A/20150830/r/s/aws4_request, SignedHeaders=host, Signature=" +
            std::string(64, 'A'),
        "AWS4-HMAC-SHA256 " + good + ", Signature=" + sig,
        "AWS4-HMAC-SHA256 " + good + ", Extra=1",
    };
    for (const auto& value : bad) EXPECT_FALSE(parseAuthorizationHeader(value, auth)) << value;
}

TEST(SigV4Test, VerifierRejectsTampering) {
    SigningRequest request{"POST", "/stream-transcription", "",
                           {{"host", "transcribestreaming.us-east-1.amazonaws.com"},
                            {"x-amzn-transcribe-sample-rate", "8000"},
                            {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-EVENTS"}},
                           "STREAMING-AWS4-HMAC-SHA256-EVENTS"};
    SigningParams params = suiteParams();
    params.service = "transcribe";
    const SignatureResult result = signRequest(request, params);
    AuthorizationHeader auth;
    ASSERT_TRUE(parseAuthorizationHeader(result.authorization, auth));
    EXPECT_TRUE(verifyRequest(request, auth, kSecret, result.amzDate).ok);

    EXPECT_FALSE(verifyRequest(request, auth, "wrong-secret", result.amzDate).ok);
    // One second later gives a different date string, so the string to sign and the signature no
    // longer match.
    EXPECT_FALSE(verifyRequest(request, auth, kSecret, amzDate(kSuiteTimeMs + 1000)).ok);
    SigningRequest changed = request;
    // Index 1 is the signed sample-rate header; changing its value must break verification.
    changed.headers[1].second = "16000";
    EXPECT_FALSE(verifyRequest(changed, auth, kSecret, result.amzDate).ok);
    changed = request;
    changed.payloadHash = sha256Hex("");
    EXPECT_FALSE(verifyRequest(changed, auth, kSecret, result.amzDate).ok);
    AuthorizationHeader forged = auth;
    // Always replaces the first signature digit with a different one, so exactly one character
    // differs.
    forged.signature[0] = forged.signature[0] == '0' ? '1' : '0';
    EXPECT_FALSE(verifyRequest(request, forged, kSecret, result.amzDate).ok);
}

TEST(SigV4Test, VerifierAcceptsHttp2AuthoritySigning) {
    // Some SDKs sign the HTTP/2 authority under its pseudo-header name.
    SigningRequest request{"POST", "/", "", {{":authority", "localhost"}, {"x-amz-date", "20150830T123600Z"}},
                           sha256Hex("")};
    // Built by hand from the lower-level pieces, since signRequest does not emit an :authority
    // header; the date comes from the request's own x-amz-date header and matches the date passed
    // to the verifier.
    const std::string canonical = canonicalRequest(request, {":authority", "x-amz-date"});
    const std::string scope = credentialScope("20150830", "us-east-1", "service");
    const std::string signature = signatureHex(deriveSigningKey(kSecret, "20150830", "us-east-1", "service"),
                                               stringToSign(canonical, "20150830T123600Z", scope));
    AuthorizationHeader auth;
    ASSERT_TRUE(parseAuthorizationHeader("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + scope +
                                             ", SignedHeaders=:authority;x-amz-date, Signature=" + signature,
                                         auth));
    EXPECT_TRUE(verifyRequest(request, auth, kSecret, "20150830T123600Z").ok);
}

}  // namespace
}  // namespace awswire
