// Runs a shell command line and returns everything it writes to standard output, giving up
// after a time limit. A command it gives up on is killed with its whole process group, so
// a companion that never ends cannot hold the calling thread. Blocks the calling thread;
// safe to call from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class ILogger;

// Returns the command's standard output, or "" after any failure (the shell cannot be
// started, time-out, a failed wait on the pipe, a pipe exception); failures are reported at
// error level on logger (if not null) with tag. When cancel is given and becomes true, the
// run ends as a time-out would, but it is no failure: "" with only a debug line, so a
// caller that cancels on purpose can tell by its own flag. The exit status is not examined; standard input is
// /dev/null and standard error is the daemon's own. A command that closes its output but
// keeps running is killed at the time limit, its output still returned; background
// children left by a command that has ended are killed with its process group.
std::string runCommand(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs,
                       const std::atomic<bool>* cancel = nullptr);
