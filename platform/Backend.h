// What the backends share beneath the interface: the one owner of an OS object, the report of an
// operation to the test seam, and the wait for the directory's lock. Included by the backends and
// by the tests of what lies here, never by callers of the platform.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "platform/Platform.h"

namespace platform {

// An OS object with one owner, released by `Traits::Free` when the owner goes or takes another
// (as Chromium's ScopedGeneric). `Traits` also names the value that holds nothing.
template <typename T, typename Traits>
class ScopedGeneric {
  public:
    explicit ScopedGeneric(T value = Traits::Invalid()) : value_(value) {}
    ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
    ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ScopedGeneric(const ScopedGeneric&) = delete;
    ScopedGeneric& operator=(const ScopedGeneric&) = delete;
    ~ScopedGeneric() { reset(); }

    T get() const { return value_; }
    bool valid() const { return Traits::IsValid(value_); }
    void reset(T value = Traits::Invalid()) {
        if (valid()) {
            Traits::Free(value_);
        }
        value_ = value;
    }
    T release() { return std::exchange(value_, Traits::Invalid()); }

  private:
    T value_;
};

// Tells the test seam's operation hook, if one is set, of an operation that has just succeeded.
void ReportOperation(const char* kind, const std::wstring& path,
                     const std::wstring& other = std::wstring());

// What one try to take the application directory's lock came to.
enum class LockTry {
    Taken,
    Held,    // another run holds it: try again
    Failed,  // it cannot be had
};

// The clock the wait for the lock reads, and the pause it makes between tries: the system's, or a
// test's own, which moves only as far as the wait pauses.
struct WaitClock {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration)> pause;
};
const WaitClock& SystemWaitClock();

// Tries `tryOnce` until the lock is taken or cannot be had, or the patience runs out
// (DirectoryLock.cpp).
LockedDirectory::Result WaitForLock(const std::function<LockTry()>& tryOnce,
                                    const WaitClock& clock = SystemWaitClock());

}  // namespace platform
