// The wait for the application directory's lock, the same on every OS: the backend tries to take
// the lock once at a time, and this waits between the tries, up to the patience.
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
// costs little more than the other run's length. Only a lock that another run holds is waited
// for; anything else ends the wait at once.
LockTry WaitForLock(const std::function<LockTry()>& tryOnce, const WaitClock& clock) {
    using Clock = WaitClock::Clock;
    const Clock::time_point deadline =
        clock.now() + std::chrono::milliseconds(patienceMilliseconds);
    DoublingPause pauses(std::chrono::milliseconds(1), std::chrono::milliseconds(50));
    for (bool awaited = false;; awaited = true) {
        const LockTry tried = tryOnce();
        if (tried != LockTry::Held) {
            return tried;
        }
        if (!awaited) {
            ReachedStopPoint(kStopLockAwaited);
        }
        const Clock::time_point now = clock.now();
        if (now >= deadline) {
            return LockTry::Held;
        }
        clock.pause(std::min<Clock::duration>(pauses.Next(), deadline - now));
    }
}

}  // namespace platform
