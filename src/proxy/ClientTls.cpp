#include "proxy/ClientTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

// A key that needs a pass phrase is refused: the default would ask for it on the terminal
// and hold up start-up of a daemon that has none.
int refusePassphrase(char*, int, int, void*) { return 0; }

std::string fileProblem(const char* key, const std::string& path) {
    return std::string(key) + ": cannot use '" + path + "': " + takeTlsError("unreadable");
}

}  // namespace

std::string takeTlsError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::shared_ptr<const ClientTls> ClientTls::create(const TlsFiles& files, std::string& error) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        error = "settings.networking.tls: cannot create a TLS context: " + takeTlsError("out of memory");
        return nullptr;
    }
    const auto fail = [&](std::string reason) {
        SSL_CTX_free(context);
        error = std::move(reason);
        return nullptr;
    };
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Renegotiation would let a client restart the handshake at will on a loop other
    // clients share; nothing here needs it.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    // Writes go out a record at a time from the output queue, whose front block may have
    // grown between a write that must be repeated and its repetition.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_default_passwd_cb(context, refusePassphrase);
    if (SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) != 1)
        return fail(fileProblem("settings.networking.tls.certificate", files.certificate));
    if (SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail(fileProblem("settings.networking.tls.key", files.key));
    if (SSL_CTX_check_private_key(context) != 1)
        return fail("settings.networking.tls.key: '" + files.key + "' does not belong to the certificate: " +
                    takeTlsError("mismatch"));
    const bool clientCertificates = !files.clientCa.empty();
    if (clientCertificates) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.c_str());
        if (names == nullptr || SSL_CTX_load_verify_locations(context, files.clientCa.c_str(), nullptr) != 1) {
            if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
            return fail(fileProblem("settings.networking.tls.clientCa", files.clientCa));
        }
        SSL_CTX_set_client_CA_list(context, names);  // the context owns the list now
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return std::shared_ptr<const ClientTls>(new ClientTls(context, clientCertificates, files.handshakeTimeoutSecs));
}

ClientTls::~ClientTls() { SSL_CTX_free(context_); }

SSL* ClientTls::newSession(int socket) const {
    SSL* session = SSL_new(context_);
    if (session == nullptr) return nullptr;
    if (SSL_set_fd(session, socket) != 1) {
        SSL_free(session);
        return nullptr;
    }
    SSL_set_accept_state(session);
    return session;
}
