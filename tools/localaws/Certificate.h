// A key and a self-signed certificate for one loopback address, written as PEM files, so the
// emulator can serve HTTPS to the tests and the load benchmark and clients can trust exactly
// that certificate. Not for anything outside this machine. Plain functions, any thread.
#pragma once

#include <string>

namespace localaws {

struct CertificateFiles {
    std::string certFile;
    std::string keyFile;
};

// Writes cert.pem and key.pem into folder (which must exist) for the given IPv4 address, valid
// from an hour ago for a day; false (and nothing usable) when OpenSSL or the files fail.
bool writeSelfSignedCertificate(const std::string& folder, const std::string& address, CertificateFiles& files);

}  // namespace localaws
