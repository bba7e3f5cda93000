// The emulator's sources of temporary credentials, checked as AWS documents them: STS's
// AssumeRole and AssumeRoleWithWebIdentity (Query protocol, XML errors), the container
// credentials endpoint and IMDSv2's token rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestClient.h"
#include "localaws/Fixture.h"

namespace localaws::test {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A URL-encoded RoleArn form parameter, pasted into the request bodies below as is.
const std::string kRole = "RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fspeech";
// A token with the three dot-separated parts of a JWT, in contrast to the plain string in the "not
// a JWT" row.
const std::string kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln";

// Each test gets a freshly started emulator. sts posts a form-encoded Query-protocol body, and
// call sends an unsigned request with the given headers and no body.
class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override { fixture.start(); }
    HttpResult sts(const std::string& body, Signing signing) {
        // Forced to sts whatever the row's Signing says, so only the signing flag and keys vary
        // between rows.
        signing.service = "sts";
        return sendRequest(fixture.port(), "POST", "/",
                           {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}, body, signing, false);
    }
    HttpResult call(const std::string& method, const std::string& path, Headers headers) {
        Signing none;
        none.sign = false;
        // With signing off, no authorization header is added; only host and the given headers are
        // sent.
        return sendRequest(fixture.port(), method, path, std::move(headers), "", none, false);
    }
    Fixture fixture;
};

TEST_F(IdentityTest, StsActionsAnswerCredentialsOrTheServiceErrors) {
    Signing signedRequest;
    Signing unsignedRequest;
    unsignedRequest.sign = false;
    Signing wrongSecret;
    wrongSecret.secretKey = "wrong";
    const std::string assume = "Action=AssumeRole&Version=2011-06-15&" + kRole + "&RoleSessionName=s1";
    const std::string web = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&" + kRole + "&RoleSessionName=pod";
    struct Row {
        const char* name;
        std::string body;
        Signing signing;
        long status;
        const char* code;  // "" for a success
    };
    // Each row's name goes to SCOPED_TRACE, so a failure says which row it was. "wrong secret"
    // still signs with the default access key, so only the signature can mismatch. The
    // web-identity rows are unsigned, and only a token that is not a JWT is expected to fail.
    const std::vector<Row> rows = {
        {"AssumeRole", assume, signedRequest, 200, ""},
        {"AssumeRole with a duration", assume + "&DurationSeconds=900", signedRequest, 200, ""},
        {"AssumeRole unsigned", assume, unsignedRequest, 403, "MissingAuthenticationToken"},
        {"AssumeRole, wrong secret", assume, wrongSecret, 403, "SignatureDoesNotMatch"},
        {"not a role ARN", "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3As3%3A%3A%3Abucket-name-x&RoleSessionName=s1",
         signedRequest, 400, "ValidationError"},
        {"session name too short", "Action=AssumeRole&Version=2011-06-15&" + kRole + "&RoleSessionName=s", signedRequest,
         400, "ValidationError"},
        {"session name with a space", "Action=AssumeRole&Version=2011-06-15&" + kRole + "&RoleSessionName=a+b",
         signedRequest, 400, "ValidationError"},
        {"duration below 900", assume + "&DurationSeconds=899", signedRequest, 400, "ValidationError"},
        {"duration above the role's maximum", assume + "&DurationSeconds=7200", signedRequest, 400, "ValidationError"},
        {"web identity, unsigned", web + "&WebIdentityToken=" + kJwt, unsignedRequest, 200, ""},
        {"web identity, not a JWT", web + "&WebIdentityToken=opaque-token", unsignedRequest, 400, "InvalidIdentityToken"},
        {"unknown action", "Action=GetSessionToken&Version=2011-06-15", signedRequest, 400, "InvalidAction"},
        {"wrong version", "Action=AssumeRole&Version=2010-01-01&" + kRole + "&RoleSessionName=s1", signedRequest, 400,
         "InvalidAction"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpResult r = sts(row.body, row.signing);
        EXPECT_EQ(r.status, row.status) << r.body;
        // An empty code means success, checked through the XML credential elements, with the
        // access key id starting with ASIA. An error must come in an ErrorResponse with the row's
        // Code.
        if (*row.code == '\0') {
            EXPECT_NE(r.body.find("<AccessKeyId>ASIA"), std::string::npos) << r.body;
            EXPECT_NE(r.body.find("<SessionToken>"), std::string::npos);
            EXPECT_NE(r.body.find("<Expiration>"), std::string::npos);
        } else {
            EXPECT_NE(r.body.find("<ErrorResponse"), std::string::npos) << r.body;
            EXPECT_NE(r.body.find(std::string("<Code>") + row.code + "</Code>"), std::string::npos) << r.body;
        }
    }
}

// A missing or wrong Authorization value gets 401, and the fixture's container token gets 200 with
// all four credential fields. The /v2 path answers 200 with no token at all.
TEST_F(IdentityTest, ContainerEndpointWantsThePodTokenOnlyOnItsPath) {
    EXPECT_EQ(call("GET", "/v1/credentials", {}).status, 401);
    EXPECT_EQ(call("GET", "/v1/credentials", {{"Authorization", "wrong"}}).status, 401);
    HttpResult r = call("GET", "/v1/credentials", {{"Authorization", fixture.options().containerToken}});
    ASSERT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body);
    for (const char* key : {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"}) EXPECT_TRUE(body.contains(key)) << key;
    EXPECT_EQ(call("GET", "/v2/credentials/task-id", {}).status, 200);
}

TEST_F(IdentityTest, InstanceMetadataNeedsAVersionTwoToken) {
    const std::string roles = "/latest/meta-data/iam/security-credentials/";
    EXPECT_EQ(call("GET", roles, {}).status, 401);  // no IMDSv1
    struct Row {
        Headers headers;
        long status;
    };
    // No ttl header, a ttl of 0 or one of 21601 all give 400, so 21600 is the accepted maximum. A
    // request carrying X-Forwarded-For gets 403 even with a valid ttl.
    const std::vector<Row> tokenRows = {
        {{}, 400},
        {{{"X-aws-ec2-metadata-token-ttl-seconds", "0"}}, 400},
        {{{"X-aws-ec2-metadata-token-ttl-seconds", "21601"}}, 400},
        {{{"X-aws-ec2-metadata-token-ttl-seconds", "60"}, {"X-Forwarded-For", "10.0.0.1"}}, 403},
        {{{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, 200},
    };
    for (const auto& row : tokenRows) EXPECT_EQ(call("PUT", "/latest/api/token", row.headers).status, row.status);
    // Tokens are issued only by PUT, so GET is 405.
    EXPECT_EQ(call("GET", "/latest/api/token", {}).status, 405);

    // The response echoes the ttl in a header, and its body is the token itself, sent back as
    // X-aws-ec2-metadata-token.
    HttpResult token = call("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "1"}});
    ASSERT_EQ(token.status, 200);
    EXPECT_EQ(token.headers["x-aws-ec2-metadata-token-ttl-seconds"], "1");
    HttpResult role = call("GET", roles, {{"X-aws-ec2-metadata-token", token.body}});
    ASSERT_EQ(role.status, 200);
    // The role listing's body is the role name, so appending it to the path fetches that role's
    // credentials. Another role name is 404, and a token the emulator never issued is 401.
    HttpResult credentials = call("GET", roles + role.body, {{"X-aws-ec2-metadata-token", token.body}});
    ASSERT_EQ(credentials.status, 200);
    EXPECT_EQ(json::parse(credentials.body)["Code"], "Success");
    EXPECT_EQ(call("GET", roles + "other-role", {{"X-aws-ec2-metadata-token", token.body}}).status, 404);
    EXPECT_EQ(call("GET", roles, {{"X-aws-ec2-metadata-token", "made-up"}}).status, 401);
}

}  // namespace
}  // namespace localaws::test
