// Entry point of vqxgated: one argument, the path of the JSON configuration file.
#include <malloc.h>

#include <cstdlib>

#include "proxy/Daemon.h"

int main(int argc, char** argv) {
    // The daemon runs three threads per client. By default glibc gives such a process up to
    // eight malloc arenas per core, each keeping the memory its threads freed, which made
    // idle arenas most of a pipeline's resident memory; a few arenas serve these threads as
    // fast. MALLOC_ARENA_MAX in the environment still decides when set.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 8);
    return runDaemon(argc, argv);
}
