/*
 * Holds the process-wide logger pointer and the base logger's settings, each stored or loaded as a
 * single relaxed atomic with no lock.
 */
#include "shared/ILogger.h"

#include <cstdlib>

ILogger* globalLogger = nullptr;

ILogger::~ILogger() {
    free(tagSuffix_);
}

// Disabled output rejects every level; otherwise lower numbers are more severe, so under the
// default maximum 4 even kDebug (4) passes.
bool ILogger::isLoggingLevel(int level) {
    return isOutputEnabled() && getMaxLevel() >= level;
}

void ILogger::setMaxLevel(int level) {
    maxLevel_.store(level, std::memory_order_relaxed);
}

int ILogger::getMaxLevel() {
    return maxLevel_.load(std::memory_order_relaxed);
}

void ILogger::setSyslogEnabled(bool enabled) {
    syslogEnabled_.store(enabled, std::memory_order_relaxed);
}

bool ILogger::isSyslogEnabled() {
    return syslogEnabled_.load(std::memory_order_relaxed);
}

void ILogger::enableOutput() {
    outputEnabled_.store(true, std::memory_order_relaxed);
}

void ILogger::disableOutput() {
    outputEnabled_.store(false, std::memory_order_relaxed);
}

bool ILogger::isOutputEnabled() {
    return outputEnabled_.load(std::memory_order_relaxed);
}

void ILogger::setOutputFd(int fd) {
    outputFd_.store(fd, std::memory_order_relaxed);
}

int ILogger::getOutputFd() {
    return outputFd_.load(std::memory_order_relaxed);
}

// The base version returns at once.
void ILogger::barrier() {}
