// What /proc tells about a process: its open descriptors, threads, resident memory and
// children. Used by the fault suite, the soak program and the wire client tests (their
// own thread count) from any thread; reads only.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// What /proc tells about a process: open descriptors, threads, resident memory (kB) and the
// part of it that is the process's own (anonymous: heap, arenas, stacks), without the pages of
// the program and libraries it has run.
struct ProcessFigures {
    int descriptors = -1;
    int threads = -1;
    long residentKb = -1;
    long privateKb = -1;
};

inline ProcessFigures readFigures(pid_t pid) {
    ProcessFigures figures;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* folder = opendir((base + "/fd").c_str())) {
        figures.descriptors = 0;
        while (dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.') ++figures.descriptors;
        closedir(folder);
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) figures.threads = std::atoi(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) figures.residentKb = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) figures.privateKb = std::atol(line.c_str() + 8);
    }
    return figures;
}

// True when a process with this id exists and is not a zombie.
inline bool processAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Children (any state) whose parent is pid.
inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) children.push_back(pid);
    }
    closedir(proc);
    return children;
}

}  // namespace testsupport
