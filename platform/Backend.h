// What the backends share beneath the interface: the one owner of an OS object, and the report of
// an operation to the test seam. Included by the backends only, never by callers of the platform.
#pragma once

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

// Tries `tryOnce` until the lock is taken or cannot be had, or the patience runs out
// (DirectoryLock.cpp).
LockedDirectory::Result WaitForLock(const std::function<LockTry()>& tryOnce);

}  // namespace platform
