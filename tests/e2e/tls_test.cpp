// TLS and the access list against the real vqxgated, localaws and vqxclient: a session over
// mutual TLS with a certificate made at test time, and the clients the daemon refuses (no
// certificate, plain text, a wrong server name), each with what both sides say.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ToneClip.h"
#include "support/ServerProcesses.h"
#include "support/TlsMaterial.h"

using namespace testsupport;
using e2e::writeClip;
using nlohmann::json;

namespace {

// Filled in by runClient; status stays -1 unless the client exits normally, so a client killed by
// a signal or still running after the wait fails both the 0 and the 1 checks below.
struct ClientRun {
    int status = -1;
    std::string output;
};

// Runs vqxclient against the daemon's port with fixed options, then the caller's extra options,
// and the tone clip from writeClip as the last argument; the client's output files go under the
// scratch folder with the prefix "out-".
ClientRun runClient(TempDir& dir, uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--port", std::to_string(port), "--fast", "--linger", "2", "--out-prefix",
                                  dir.path("out-")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(writeClip(dir));
    ChildProcess client(VQXCLIENT_PATH, args);
    ClientRun run;
    const auto status = client.waitExit(60000);
    // Only a normal exit sets status; a timeout or a death by signal leaves the -1.
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    run.output = client.output();
    return run;
}

// Reads a whole file into a string, which is used to copy the certificate files and to find the
// server key's body.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TlsE2e, VqxclientOverMutualTlsAndTheClientsRefused) {
    TempDir dir;
    // The CA, server, client and stranger certificates and keys are all made at test time under
    // the scratch folder.
    testsupport::Certificates pki(dir.path(""));
    // Written again through the scratch folder, so that it removes them.
    for (const std::string& file : pki.files()) dir.write(file.substr(file.rfind('/') + 1), fileText(file));
    ASSERT_TRUE(pki.ok);
    Emulator emulator(dir);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    json configuration = daemonConfiguration(emulator.endpoint());
    configuration["settings"]["networking"]["listenAddress"] = "127.0.0.1";
    // Two ranges here, which the start line below reports as "clients from 2 allowed ranges".
    configuration["settings"]["networking"]["allowedClients"] = {"127.0.0.0/8", "::1/128"};
    // With clientCa set, the daemon asks each client for a certificate signed by that CA, as the
    // start line's "TLS with client certificates" shows.
    configuration["settings"]["networking"]["tls"] = {
        {"certificate", pki.serverCert}, {"key", pki.serverKey}, {"clientCa", pki.ca}};
    Daemon daemon(dir, configuration);
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
    EXPECT_TRUE(daemon.process->hasLine("I/T1: starting on 127.0.0.1 port 0, TLS with client certificates, clients "
                                        "from 2 allowed ranges; AWS region us-east-1"))
        << daemon.process->output();

    // The target de-DE with audio=no gives one caption track, at index 1, next to the en-US
    // transcript.
    const ClientRun good = runClient(dir, daemon.port, {"--tls-ca", pki.ca, "--tls-cert", pki.clientCert, "--tls-key",
                                                        pki.clientKey, "--target", "de-DE,audio=no"});
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_NE(good.output.find("over TLS"), std::string::npos) << good.output;
    EXPECT_NE(good.output.find("[transcript] en-US: hello world"), std::string::npos) << good.output;
    EXPECT_NE(good.output.find("[caption]    de-DE (idx 1): "), std::string::npos) << good.output;
    // The same certificate checked against the name "localhost" (connected by address).
    const ClientRun named = runClient(dir, daemon.port, {"--tls-ca", pki.ca, "--tls-cert", pki.clientCert, "--tls-key",
                                                         pki.clientKey, "--tls-name", "localhost"});
    EXPECT_EQ(named.status, 0) << named.output;

    // One client the daemon refuses, with the texts that prove it on each side.
    struct Refused {
        const char* name;
        std::vector<std::string> options;
        const char* clientSays;  // one of these texts, split by |
        const char* daemonSays;  // "" when the daemon has nothing to say beyond the closed connection
    };
    const std::vector<Refused> refused{
        // The daemon's alert gives the reason; a client whose send meets the closed connection
        // before its receiver has read the alert can only say that the connection failed.
        {"NoClientCertificate", {"--tls-ca", pki.ca}, "vqxclient: TLS: tlsv13 alert certificate required|vqxclient: the ",
         "W/T1: clientThread "},
        // The client meets the closed connection in its send or in its receive, whichever comes first.
        {"PlainText", {}, "vqxclient: the ", "TLS handshake with 127.0.0.1 failed: "},
        {"WrongServerName",
         {"--tls-ca", pki.ca, "--tls-cert", pki.clientCert, "--tls-key", pki.clientKey, "--tls-name", "elsewhere.example"},
         "vqxclient: TLS handshake failed: certificate verify failed (hostname mismatch)", ""},
        {"UntrustedServer", {"--tls-ca", pki.strangerCert, "--tls-cert", pki.clientCert, "--tls-key", pki.clientKey},
         "vqxclient: TLS handshake failed: certificate verify failed", ""},
    };
    // Every refused client must exit with status 1, print one of its expected texts and get no
    // transcript.
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        const ClientRun run = runClient(dir, daemon.port, c.options);
        EXPECT_EQ(run.status, 1) << run.output;
        bool said = false;
        std::stringstream alternatives(c.clientSays);
        // Any one alternative is enough: for NoClientCertificate, the alert text or the start of a
        // failed-connection message passes.
        for (std::string text; std::getline(alternatives, text, '|');) said = said || run.output.find(text) != std::string::npos;
        EXPECT_TRUE(said) << c.clientSays << "\n" << run.output;
        EXPECT_EQ(run.output.find("[transcript]"), std::string::npos) << run.output;
        // The daemon's line is awaited rather than looked up, because the daemon may log it only
        // after the client has exited.
        if (*c.daemonSays != '\0') {
            EXPECT_TRUE(daemon.process->waitForLine(c.daemonSays, 5000).has_value()) << daemon.process->output();
        }
    }
    // The NoClientCertificate case leaves this reason in the daemon's log, which is more specific
    // than the W/T1 line awaited in the loop.
    EXPECT_TRUE(daemon.process->hasLine("TLS handshake with 127.0.0.1 failed: peer did not return a certificate, break"))
        << daemon.process->output();

    daemon.process->signal(SIGTERM);
    const auto status = daemon.process->waitExit(10000);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon.process->output();
    // The whole log is searched for the PEM marker and for 40 characters of the key's body.
    const std::string everything = daemon.process->output();
    EXPECT_EQ(everything.find("PRIVATE KEY"), std::string::npos);
    const std::string key = fileText(pki.serverKey);
    // Skips the key file's first line, its PEM header, so the text searched for is the start of
    // the encoded key itself.
    const std::string keyBody = key.substr(key.find('\n') + 1, 40);
    EXPECT_EQ(everything.find(keyBody), std::string::npos) << "the private key never reaches the log";
}

// Each case sets one TLS file that cannot be used; the daemon must exit 1 before it is ready and
// name the setting and the path.
TEST(TlsE2e, UnusableTlsFilesStopStartUp) {
    TempDir dir;
    testsupport::Certificates pki(dir.path(""));
    for (const std::string& file : pki.files()) dir.write(file.substr(file.rfind('/') + 1), fileText(file));
    ASSERT_TRUE(pki.ok);
    const struct {
        const char* name;
        std::string certificate, key;
        std::string line;
    } cases[] = {
        {"CertificateMissing", dir.path("absent.pem"), pki.serverKey,
         "settings.networking.tls.certificate: cannot use '" + dir.path("absent.pem") + "': "},
        {"KeyMissing", pki.serverCert, dir.path("absent.key"),
         "settings.networking.tls.key: cannot use '" + dir.path("absent.key") + "': "},
        {"KeyOfAnotherCertificate", pki.serverCert, pki.clientKey,
         "settings.networking.tls.key: cannot use '" + pki.clientKey + "': key values mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json configuration = daemonConfiguration("http://127.0.0.1:9");
        // Certificate and key only, with no clientCa, so each case turns only on whether this pair
        // loads.
        configuration["settings"]["networking"]["tls"] = {{"certificate", c.certificate}, {"key", c.key}};
        Daemon daemon(dir, configuration);
        const auto status = daemon.process->waitExit(10000);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << daemon.process->output();
        EXPECT_TRUE(daemon.process->hasLine(c.line)) << daemon.process->output();
        // A file that fails here must stop the start before any client can be accepted.
        EXPECT_FALSE(daemon.process->hasLine("ready to accept clients"));
        EXPECT_EQ(daemon.process->output().find("PRIVATE KEY"), std::string::npos);
    }
}

}  // namespace
