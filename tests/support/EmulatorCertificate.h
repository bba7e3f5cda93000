// A key and a self-signed certificate for 127.0.0.1, written by the emulator's own
// certificate writer into a scratch folder and removed with it, for tests that run the
// emulator over HTTPS in-process and trust it through a CA file. Needs the emulator's
// library. The test thread owns it; the files stay while it lives.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "localaws/Certificate.h"

namespace testsupport {

class EmulatorCertificate {
public:
    EmulatorCertificate() {
        char folder[] = "/tmp/vqx-tls-XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        ready_ = localaws::writeSelfSignedCertificate(folder_, "127.0.0.1", files_);
    }
    ~EmulatorCertificate() {
        if (!files_.certFile.empty()) unlink(files_.certFile.c_str());
        if (!files_.keyFile.empty()) unlink(files_.keyFile.c_str());
        if (!folder_.empty()) rmdir(folder_.c_str());
    }
    EmulatorCertificate(const EmulatorCertificate&) = delete;
    EmulatorCertificate& operator=(const EmulatorCertificate&) = delete;

    bool ready() const { return ready_; }
    const localaws::CertificateFiles& files() const { return files_; }
    const std::string& certFile() const { return files_.certFile; }
    const std::string& keyFile() const { return files_.keyFile; }

private:
    std::string folder_;
    localaws::CertificateFiles files_;
    bool ready_ = false;
};

}  // namespace testsupport
