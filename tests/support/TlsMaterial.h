// TLS helpers for the tests: a throw-away CA with a server certificate for the loopback
// addresses and "localhost" and a client certificate, made with OpenSSL's API at test time
// and written as PEM files; and a small blocking TLS client for the in-process tests.
// Certificates: any thread; a TlsClient belongs to the thread that uses it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A certificate for subject, signed by issuer (self-signed when issuer is null), with the
// given subjectAltName ("" for none); a CA when ca is true.
inline Cert makeCertificate(EVP_PKEY* key, const std::string& subject, X509* issuer, EVP_PKEY* issuerKey,
                            const std::string& altNames, bool ca, long serial) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> extensions{
        {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
        {NID_subject_key_identifier, "hash"}};
    if (!altNames.empty()) extensions.push_back({NID_subject_alt_name, altNames});
    if (!ca) extensions.push_back({NID_ext_key_usage, "serverAuth,clientAuth"});
    for (const auto& [id, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value.c_str());
        if (extension != nullptr) {
            X509_add_ext(cert.get(), extension, -1);
            X509_EXTENSION_free(extension);
        }
    }
    X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

inline bool writeCert(const std::string& path, X509* cert) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    const bool ok = PEM_write_X509(out, cert) == 1;
    return std::fclose(out) == 0 && ok;
}
inline bool writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    const bool ok = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(out) == 0 && ok;
}

// The files of one test PKI in folder: ca.pem; server.pem/server.key (127.0.0.1, ::1,
// localhost); client.pem/client.key (signed by the CA); stranger.pem/stranger.key (a client
// certificate from a CA nobody trusts).
struct Certificates {
    std::string ca, serverCert, serverKey, clientCert, clientKey, strangerCert, strangerKey;
    bool ok = false;

    explicit Certificates(const std::string& folder) {
        Key caKey(EVP_EC_gen("P-256")), serverKeyPair(EVP_EC_gen("P-256")), clientKeyPair(EVP_EC_gen("P-256")),
            otherCaKey(EVP_EC_gen("P-256")), strangerKeyPair(EVP_EC_gen("P-256"));
        Cert caCert = makeCertificate(caKey.get(), "vqx test CA", nullptr, nullptr, "", true, 1);
        Cert server = makeCertificate(serverKeyPair.get(), "localhost", caCert.get(), caKey.get(),
                                      "IP:127.0.0.1,IP:::1,DNS:localhost", false, 2);
        Cert client = makeCertificate(clientKeyPair.get(), "vqx test client", caCert.get(), caKey.get(), "", false, 3);
        Cert otherCa = makeCertificate(otherCaKey.get(), "another CA", nullptr, nullptr, "", true, 4);
        Cert stranger =
            makeCertificate(strangerKeyPair.get(), "a stranger", otherCa.get(), otherCaKey.get(), "", false, 5);
        ca = folder + "/ca.pem";
        serverCert = folder + "/server.pem";
        serverKey = folder + "/server.key";
        clientCert = folder + "/client.pem";
        clientKey = folder + "/client.key";
        strangerCert = folder + "/stranger.pem";
        strangerKey = folder + "/stranger.key";
        ok = writeCert(ca, caCert.get()) && writeCert(serverCert, server.get()) &&
             writeKey(serverKey, serverKeyPair.get()) && writeCert(clientCert, client.get()) &&
             writeKey(clientKey, clientKeyPair.get()) && writeCert(strangerCert, stranger.get()) &&
             writeKey(strangerKey, strangerKeyPair.get());
    }
    std::vector<std::string> files() const {
        return {ca, serverCert, serverKey, clientCert, clientKey, strangerCert, strangerKey};
    }
};

// A blocking TLS client on 127.0.0.1 that trusts caFile and may present a certificate.
class TlsClient {
public:
    // receiveBuffer > 0: a small socket buffer, so that the daemon's writes have to wait.
    TlsClient(uint16_t port, const std::string& caFile, const std::string& certFile = "",
                  const std::string& keyFile = "", int receiveBuffer = 0) {
        // OpenSSL writes with plain send(): a daemon that has closed must not end the test.
        signal(SIGPIPE, SIG_IGN);
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        if (!certFile.empty()) {
            SSL_CTX_use_certificate_file(context_, certFile.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM);
        }
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval limit{5, 0};  // no test waits forever on a daemon that does not answer
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        session_ = SSL_new(context_);
        SSL_set_fd(session_, fd_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session_), "127.0.0.1");
    }
    ~TlsClient() {
        SSL_free(session_);
        SSL_CTX_free(context_);
        if (fd_ >= 0) close(fd_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Before the handshake: offer nothing newer than version (TLS1_2_VERSION, ...).
    void limitVersion(int version) { SSL_set_max_proto_version(session_, version); }
    std::string version() const { return SSL_get_version(session_); }
    // True when the handshake completed; error holds OpenSSL's reason otherwise.
    bool handshake() {
        ERR_clear_error();
        if (connected_ && SSL_connect(session_) == 1) return true;
        const unsigned long code = ERR_get_error();
        error = code != 0 && ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code) : "failed";
        ERR_clear_error();
        return false;
    }
    // Sends close_notify: the end of what this client sends; it may still read.
    bool closeNotify() {
        ERR_clear_error();
        return SSL_shutdown(session_) >= 0;
    }
    bool write(const std::vector<unsigned char>& bytes) {
        return SSL_write(session_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Up to count bytes as they come; empty at the end, on an error or after the 5 s limit
    // (error then holds the reason, such as the alert the daemon sent).
    std::vector<unsigned char> read(size_t count) {
        std::vector<unsigned char> bytes(count);
        ERR_clear_error();
        const int got = SSL_read(session_, bytes.data(), static_cast<int>(count));
        if (got <= 0) {
            const unsigned long code = ERR_get_error();
            error = code != 0 && ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code) : "closed";
            ERR_clear_error();
            return {};
        }
        bytes.resize(static_cast<size_t>(got));
        return bytes;
    }
    // Reads exactly count bytes; false when the stream ends or fails first.
    bool readExactly(size_t count, std::vector<unsigned char>& bytes) {
        bytes.clear();
        while (bytes.size() < count) {
            const auto piece = read(count - bytes.size());
            if (piece.empty()) return false;
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        return true;
    }

    std::string error;

private:
    SSL_CTX* context_ = nullptr;
    SSL* session_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace testsupport
