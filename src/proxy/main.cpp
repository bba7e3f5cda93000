// Entry point of vqxgated: one argument, the path of the JSON configuration file.
#include "proxy/Daemon.h"

int main(int argc, char** argv) { return runDaemon(argc, argv); }
