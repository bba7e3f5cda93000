#include "aws/Secrets.h"

#include <algorithm>
#include <deque>

#include "shared/ThreadSafety.h"

namespace awswire {
namespace {

constexpr size_t kShortestSecret = 8;
constexpr size_t kMostSecrets = 256;

Mutex secretsMutex;
std::deque<std::string> secrets GUARDED_BY(secretsMutex);

}  // namespace

void rememberSecret(std::string_view secret) {
    if (secret.size() < kShortestSecret) return;
    MutexLock lock(secretsMutex);
    auto known = std::find(secrets.begin(), secrets.end(), secret);
    if (known != secrets.end()) secrets.erase(known);  // moved to the newest end
    secrets.emplace_back(secret);
    if (secrets.size() > kMostSecrets) secrets.pop_front();
}

std::vector<std::string> rememberedSecrets() {
    MutexLock lock(secretsMutex);
    return {secrets.begin(), secrets.end()};
}

void forgetSecrets() {
    MutexLock lock(secretsMutex);
    secrets.clear();
}

}  // namespace awswire
