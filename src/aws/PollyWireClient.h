// The wire implementation of PollyClient (restJson1 DescribeVoices and SynthesizeSpeech),
// plus the request body and response reading it uses. Created by the wire factory, owned
// by its user; calls may come from several threads at once.
#pragma once

#include <string>

#include "aws/HttpTransport.h"
#include "aws/ServiceClients.h"

namespace awswire {

std::string synthesizeRequestBody(const SynthesizeSpeechRequest& request);
// Appends the voices of one DescribeVoices page to out and sets out.nextToken.
bool parseDescribeVoices(const std::string& body, DescribeVoicesResult& out, std::string& error);

class PollyWireClient final : public PollyClient {
public:
    PollyWireClient(const Credentials& credentials, const ClientConfiguration& config);
    // Follows NextToken, so the result holds every voice (nextToken stays empty).
    Outcome<DescribeVoicesResult> describeVoices() override;
    Outcome<SynthesizeSpeechResult> synthesizeSpeech(const SynthesizeSpeechRequest& request) override;
    void shutdown() override { caller_.shutdown(); }

private:
    SignedServiceCaller caller_;
};

}  // namespace awswire
