// A descriptor held in reserve for the moment the process runs out of them. A listener whose
// accept fails for want of a descriptor (EMFILE, ENFILE) gives the spare up, accepts the
// waiting connection and closes it at once, then takes the spare again: the peer learns at
// once that it is not served, and the listening socket does not stay readable, which would
// wake its listener again and again for nothing. Each listener owns one and uses it on its
// own thread only; the listeners of a process shed one at a time (a lock of the process's).
#pragma once

class SpareDescriptor {
public:
    SpareDescriptor();  // takes the spare (a descriptor of /dev/null)
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // True for the errors of accept that mean "no descriptor left".
    static bool outOfDescriptors(int error);
    // After accept failed for want of a descriptor: sheds one connection waiting on
    // listenFd. False when there was no spare to give up, or nothing was waiting; the
    // caller then pauses before it accepts again. The spare is taken again either way, if
    // a descriptor is free for it.
    bool shedOne(int listenFd);

private:
    void take();

    int fd_ = -1;
};
