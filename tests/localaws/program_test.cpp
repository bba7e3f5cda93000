// The standalone program: announces its port, serves, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "TestClient.h"
#include "support/ChildProcess.h"

namespace localaws::test {
namespace {

TEST(ProgramTest, AnnouncesItsPortServesAndStopsOnSigterm) {
    // Port 0 leaves the choice of a free port to the program, which then announces it; the secret
    // key given here replaces the default one the signing below must match.
    testsupport::ChildProcess program(LOCALAWS_PROGRAM, {"--port", "0", "--secret-key", "s3cret"});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("listening on ", 15000)) << program.output();
    const std::string text = program.lines().front();
    ASSERT_EQ(text.rfind("listening on 127.0.0.1:", 0), 0u) << text;
    const int port = std::stoi(text.substr(text.rfind(':') + 1));
    Signing signing;
    signing.secretKey = "s3cret";
    EXPECT_EQ(describeVoices(static_cast<uint16_t>(port), "", false, signing).status, 200);
    EXPECT_EQ(describeVoices(static_cast<uint16_t>(port), "", true).status, 403);  // the default secret is replaced
    // A clean stop means a normal exit with status 0 after SIGTERM, not death by the signal
    // itself.
    program.signal(SIGTERM);
    const auto status = program.waitExit(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace localaws::test
