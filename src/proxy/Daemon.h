// The daemon's whole life: banner, logger, configuration, the main executor "vqxMainQ", the
// speech services, the optional health and metrics endpoint, the client listener, the
// once-a-second tick until a signal or the maximum run time, the optional drain after the
// first stop signal, and the ordered shutdown under a five-second guard. Called once, from
// main, on the process's main thread.
#pragma once

// Returns the process exit status: 0 after a normal stop, 1 when the configuration cannot
// be loaded or lacks a required key.
int runDaemon(int argc, char** argv);

// The build date as the banner shows it ("Jan 5 2024").
const char* bannerBuildDate();
