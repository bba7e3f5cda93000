// Runs a shell command line and returns everything it writes to standard output, giving up
// after a time limit. A command it gives up on is killed with its whole process group, so
// a companion that never ends cannot hold the calling thread. Blocks the calling thread;
// safe to call from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class ILogger;

// Returns the command's standard output, or "" after any failure (popen failure, time-out,
// select failure, pipe exception); failures are reported at error level on logger (if not
// null) with tag. When cancel is given and becomes true, the run ends as a time-out would.
std::string runCommand(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs,
                       const std::atomic<bool>* cancel = nullptr);
