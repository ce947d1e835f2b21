// The end-signal clean-up of the POSIX backend: while a temporary file exists, a signal that asks
// the process to end removes it first. Only async-signal-safe calls are made in the handler, and
// none through the test seam.
#include "platform/EndSignalsPosix.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

namespace platform {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t kEndSignalCount = std::size(kEndSignals);
char removeOnEnd[PATH_MAX];
int removeOnEndIn = -1;
volatile sig_atomic_t removeOnEndSet = 0;
struct sigaction previousActions[kEndSignalCount];

void OnEndSignal(int signal) {
    if (removeOnEndSet) {
        ::unlinkat(removeOnEndIn, removeOnEnd, 0);
    }
    for (std::size_t i = 0; i < kEndSignalCount; ++i) {
        if (kEndSignals[i] == signal) {
            ::sigaction(signal, &previousActions[i], nullptr);
        }
    }
    // Delivered as soon as this handler returns, with the disposition the process had before.
    ::raise(signal);
}

}  // namespace

EndSignalsHeld::EndSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndSignals) {
        sigaddset(&set, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

EndSignalsHeld::~EndSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void InstallEndSignalHandler() {
    static const bool installed = [] {
        const EndSignalsHeld held;
        for (std::size_t i = 0; i < kEndSignalCount; ++i) {
            struct sigaction action {};
            action.sa_handler = &OnEndSignal;
            sigemptyset(&action.sa_mask);
            if (::sigaction(kEndSignals[i], nullptr, &previousActions[i]) == 0 &&
                previousActions[i].sa_handler != SIG_IGN) {
                ::sigaction(kEndSignals[i], &action, nullptr);
            }
        }
        return true;
    }();
    static_cast<void>(installed);
}

void RemoveOnEnd(int directory, const std::string& name) {
    removeOnEndSet = 0;
    // A name too long for the handler's own storage is not removed on an end signal; the next run
    // that changes the directory removes it instead.
    if (name.size() < sizeof removeOnEnd) {
        std::memcpy(removeOnEnd, name.c_str(), name.size() + 1);
        removeOnEndIn = directory;
        removeOnEndSet = 1;
    }
}

void RemoveNothingOnEnd() { removeOnEndSet = 0; }

}  // namespace platform
