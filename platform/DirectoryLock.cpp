// The wait for the application directory's lock, the same on every OS: the backend tries to take
// the lock once at a time, and this waits between the tries, up to the patience.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/Backend.h"
#include "platform/Platform.h"

namespace platform {
namespace {

int patienceMilliseconds = kDirectoryLockPatienceMilliseconds;

}  // namespace

void SetDirectoryLockPatience(int milliseconds) { patienceMilliseconds = milliseconds; }

const WaitClock& SystemWaitClock() {
    static const WaitClock clock = {
        [] { return WaitClock::Clock::now(); },
        [](WaitClock::Clock::duration pause) { std::this_thread::sleep_for(pause); }};
    return clock;
}

// Neither backend has a lock that can be waited for with a time limit (flock, a file opened without
// sharing), so the lock is tried again after pauses that double up to a twentieth of a second:
// a run that another keeps out a long time looks twenty times a second, one kept out briefly
// costs little more than the other run's length.
LockedDirectory::Result WaitForLock(const std::function<LockTry()>& tryOnce,
                                    const WaitClock& clock) {
    using Clock = WaitClock::Clock;
    constexpr std::chrono::milliseconds kLongestPause{50};
    const Clock::time_point deadline =
        clock.now() + std::chrono::milliseconds(patienceMilliseconds);
    std::chrono::milliseconds pause{1};
    for (bool awaited = false;; awaited = true) {
        switch (tryOnce()) {
            case LockTry::Taken:
                return LockedDirectory::Result::Locked;
            case LockTry::Failed:
                return LockedDirectory::Result::Failed;
            case LockTry::Held:
                break;
        }
        if (!awaited) {
            ReachedStopPoint(kStopLockAwaited);
        }
        const Clock::time_point now = clock.now();
        if (now >= deadline) {
            return LockedDirectory::Result::Held;
        }
        clock.pause(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace platform
