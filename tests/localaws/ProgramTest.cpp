// The standalone program: announces its port, serves, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TestClient.h"

namespace localaws::test {
namespace {

// The program's stdout goes into a pipe so the test can read its first line and learn the port.
TEST(ProgramTest, AnnouncesItsPortServesAndStopsOnSigterm) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // After dup2 the child's stdout is the pipe's write end, so both original descriptors can
        // be closed.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // With port 0 the program picks a free port itself. The secret key replaces its default
        // one.
        execl(LOCALAWS_PROGRAM, LOCALAWS_PROGRAM, "--port", "0", "--secret-key", "s3cret", static_cast<char*>(nullptr));
        // This runs only when execl fails. _exit leaves the child without running the parent's
        // test state or exit handlers.
        _exit(127);
    }
    // The parent closes its copy of the write end, so the pipe reaches end of file once the
    // program exits.
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, in), nullptr);
    const std::string text = line;
    ASSERT_EQ(text.rfind("listening on 127.0.0.1:", 0), 0u) << text;
    // The port is the text after the last colon; stoi stops at the newline.
    const int port = std::stoi(text.substr(text.rfind(':') + 1));
    Signing signing;
    signing.secretKey = "s3cret";
    EXPECT_EQ(describeVoices(static_cast<uint16_t>(port), "", false, signing).status, 200);
    EXPECT_EQ(describeVoices(static_cast<uint16_t>(port), "", true).status, 403);  // the default secret is replaced
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fclose(in);
}

}  // namespace
}  // namespace localaws::test
