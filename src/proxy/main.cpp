// Entry point of vqxgated: one argument, the path of the JSON configuration file.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "proxy/Daemon.h"

namespace {

// Sets one allocator parameter unless the operator chose it through glibc's own variable or
// its tunable (GLIBC_TUNABLES=glibc.malloc.<name>=...).
void tuneAllocator(int parameter, int value, const char* environmentName, const char* tunable) {
    if (std::getenv(environmentName) != nullptr) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, tunable) != nullptr) return;
    mallopt(parameter, value);
}

}  // namespace

int main(int argc, char** argv) {
    // Event loops, teardown threads and the pipelines' own threads all allocate. By default
    // glibc gives such a process up to eight arenas per core, each keeping what its threads
    // freed; a few arenas serve these threads as fast (four instead of eight left the same
    // memory behind after a storm, so eight stay for less lock contention).
    tuneAllocator(M_ARENA_MAX, 8, "MALLOC_ARENA_MAX", "glibc.malloc.arena_max");
    // Memory must go back to the system once a storm of clients is over. Left to itself, glibc
    // raises both thresholds below the first time a large block is freed (a megabyte caption
    // or synthesis is enough): from then on blocks of up to 32 MB come from the arenas, and a
    // thread arena keeps up to twice that at its top, where malloc_trim never looks. Fixed
    // values keep large, rare blocks (captions, audio, a stalled client's output) in mappings
    // of their own that are unmapped when freed, and cap what each arena keeps at its top to
    // a quarter of a megabyte; the daemon's hot blocks (pooled 32-64 KB message buffers,
    // frames, JSON) stay well below both.
    tuneAllocator(M_MMAP_THRESHOLD, 256 * 1024, "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold");
    tuneAllocator(M_TRIM_THRESHOLD, 256 * 1024, "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold");
    return runDaemon(argc, argv);
}
