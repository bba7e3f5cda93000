#include "proxy/SpareDescriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "shared/ThreadSafety.h"

namespace {

// The listeners of one process (clients, metrics) draw on the same descriptors: the one a
// spare frees must go to that listener's accept, not to another's, which would leave both
// without a spare until a connection ends.
Mutex& spareMutex() {
    static Mutex mutex;
    return mutex;
}

}  // namespace

SpareDescriptor::SpareDescriptor() {
    MutexLock lock(spareMutex());
    take();
}

SpareDescriptor::~SpareDescriptor() {
    if (fd_ >= 0) close(fd_);
}

bool SpareDescriptor::outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

void SpareDescriptor::take() {
    if (fd_ < 0) fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool SpareDescriptor::shedOne(int listenFd) {
    MutexLock lock(spareMutex());
    if (fd_ < 0) {
        take();
        return false;
    }
    close(fd_);
    fd_ = -1;
    const int shed = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (shed >= 0) close(shed);
    take();
    return shed >= 0;
}
