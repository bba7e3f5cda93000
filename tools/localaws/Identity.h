// Where the emulator's clients get temporary credentials, as AWS hands them out: STS
// (AssumeRole, signed; AssumeRoleWithWebIdentity, unsigned; Query protocol with XML
// answers), the container credentials endpoint (ECS relative URIs under /v2/credentials/,
// the EKS Pod Identity path /v1/credentials with its authorization token) and IMDSv2 (PUT a
// token, then GET the role and its credentials). Every credential it issues expires after a
// short, settable time; the services accept it until then. Owned by Services; server thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "localaws/Auth.h"
#include "localaws/Http.h"
#include "localaws/Recorder.h"

namespace localaws {

struct IdentityOptions {
    int issuedTtlSeconds = 900;  // the lifetime of every issued credential (at most the one asked for)
    std::string containerToken = "localaws-container-token";  // what /v1/credentials wants in Authorization
    std::string instanceRole = "localaws-instance-role";
};

class Identity {
public:
    Identity(IdentityOptions options, Credentials base, Recorder& recorder);
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // True for the requests this unit answers (STS, container endpoint, instance metadata).
    static bool handles(const HttpRequest& request);
    Reply handle(const HttpRequest& request, int64_t nowMs);
    // See credentialsFor in Auth.h; checks against the credentials issued here.
    std::optional<AuthFailure> signerOf(const HttpRequest& request, int64_t nowMs, Credentials& out) const;

private:
    Reply sts(const HttpRequest& request, int64_t nowMs);
    Reply container(const HttpRequest& request, int64_t nowMs);
    Reply metadata(const HttpRequest& request, int64_t nowMs);
    struct Issued {
        std::string accessKey;
        TemporaryCredential credential;
    };
    Issued issue(int64_t nowMs, int durationSeconds);
    std::string randomText(size_t length, const char* alphabet);

    const IdentityOptions options_;
    const Credentials base_;
    Recorder& recorder_;
    std::map<std::string, TemporaryCredential> issued_;  // by access key id
    std::map<std::string, int64_t> metadataTokens_;      // IMDSv2 token -> expiry (ms)
    uint64_t counter_ = 0;
};

}  // namespace localaws
