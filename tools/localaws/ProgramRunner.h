// Runs an outside program (an offline translation or speech engine) with the limits every
// program the emulator starts gets: its own process group, the request's text on a pipe to
// its standard input (never through a shell), a time limit after which the whole group is
// killed, and a cap on what it may write. Blocks the calling thread; safe to call from
// several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace localaws {

struct ProgramLimits {
    int timeoutMs = 8000;                    // under the daemon's 10 s request limit
    size_t maxOutputBytes = 64 * 1024 * 1024;  // standard output
};

struct ProgramResult {
    bool ok = false;      // exited with status 0 within the limits
    std::string output;   // its standard output (when ok, all of it)
    std::string failure;  // when not ok: why, with the first line it wrote on standard error
};

// argv[0] is looked up on PATH. input is written to the program's standard input, which is
// then closed. Standard error is kept (its first kilobyte) for the failure text. Whatever
// the outcome, the program's process group is killed and the program reaped before this
// returns, so children it left behind do not outlive the call. When cancel becomes true the
// run ends as a time-out would.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input, const ProgramLimits& limits,
                         const std::atomic<bool>* cancel = nullptr);

}  // namespace localaws
