// A small client of the AWS Security Token Service for the credential providers:
// AssumeRole (signed with the source credentials) and AssumeRoleWithWebIdentity (unsigned),
// both in the Query protocol with an XML answer. Owned by one fetcher; one call at a time.
#pragma once

#include <string>

#include "aws/CredentialChain.h"
#include "aws/HttpTransport.h"

namespace awswire {

class StsClient {
public:
    // endpointOverride: AWS_ENDPOINT_URL_STS or AWS_ENDPOINT_URL, "" for the regional endpoint.
    StsClient(const std::string& region, const std::string& endpointOverride, const std::string& caFile);
    StsClient(const StsClient&) = delete;
    StsClient& operator=(const StsClient&) = delete;

    bool assumeRole(const Credentials& source, const std::string& roleArn, const std::string& sessionName,
                    int durationSeconds, TimedCredentials& out, std::string& error);
    bool assumeRoleWithWebIdentity(const std::string& token, const std::string& roleArn,
                                   const std::string& sessionName, TimedCredentials& out, std::string& error);

    // Aborts a call in flight and refuses further ones. Any thread.
    void cancel() { http_.shutdown(); }

private:
    bool call(const std::string& body, const Credentials* signer, TimedCredentials& out, std::string& error);

    ClientConfiguration config_;
    Endpoint endpoint_;
    std::string endpointError_;
    bool endpointOk_ = false;
    SyncHttpClient http_;
};

// The credentials of a successful AssumeRole* answer; false with the reason otherwise.
bool parseStsCredentials(const std::string& xml, TimedCredentials& out, std::string& error);
// Code and message of an STS ErrorResponse; false when the body is not one.
bool parseStsError(const std::string& xml, std::string& code, std::string& message);

}  // namespace awswire
