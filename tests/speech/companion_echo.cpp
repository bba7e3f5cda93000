// A tiny companion command for the speech tests. "echo": answers {"response": <last
// argument>}; "print TEXT": writes TEXT as it is; "sleep": waits far longer than any test
// before answering. Run by the pipeline through the shell, one run per reply.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    if (std::strcmp(argv[1], "print") == 0 && argc >= 3) {
        std::fputs(argv[2], stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "sleep") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(300));
    }
    nlohmann::json reply = {{"response", argv[argc - 1]}, {"other", 1}};
    std::puts(reply.dump().c_str());
    return 0;
}
