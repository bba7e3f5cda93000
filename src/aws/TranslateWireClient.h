// The wire implementation of TranslateClient (awsJson1_1 TranslateText), plus the request
// body and response reading it uses. Created by the wire factory, owned by its user;
// translateText may be called from several threads at once.
#pragma once

#include <string>

#include "aws/HttpTransport.h"
#include "aws/ServiceClients.h"

namespace awswire {

std::string translateRequestBody(const TranslateTextRequest& request);
bool parseTranslateResponse(const std::string& body, TranslateTextResult& out, std::string& error);

class TranslateWireClient final : public TranslateClient {
public:
    TranslateWireClient(const Credentials& credentials, const ClientConfiguration& config);
    Outcome<TranslateTextResult> translateText(const TranslateTextRequest& request) override;
    void shutdown() override { caller_.shutdown(); }

private:
    SignedServiceCaller caller_;
};

}  // namespace awswire
