// The locked directory and the owned source and temporary files: what their objects do alike on
// every OS. What they hold
// and how they act on it is each backend's own.
#include "platform/Platform.h"

#include <utility>

namespace platform {

LockedDirectory::LockedDirectory(Impl* impl) : impl_(impl) {}
LockedDirectory::LockedDirectory(LockedDirectory&& other) noexcept = default;
LockedDirectory& LockedDirectory::operator=(LockedDirectory&& other) noexcept = default;
LockedDirectory::~LockedDirectory() = default;

SourceFile::SourceFile(Impl* impl) : impl_(impl) {}
SourceFile::SourceFile(SourceFile&& other) noexcept = default;
SourceFile& SourceFile::operator=(SourceFile&& other) noexcept = default;
SourceFile::~SourceFile() = default;

TemporaryFile::TemporaryFile(Impl* impl) : impl_(impl) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : impl_(std::move(other.impl_)), renamed_(other.renamed_) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        RemoveIfStillTemporary();
        impl_ = std::move(other.impl_);
        renamed_ = other.renamed_;
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { RemoveIfStillTemporary(); }

// A temporary never outlives its run by the run's own doing. Its answer is not needed: a name of
// the temporary pattern never counts as a module, and one that stays is removed by the next run
// that changes the directory.
void TemporaryFile::RemoveIfStillTemporary() {
    if (impl_ && !renamed_) {
        [[maybe_unused]] const StepResult removed = Remove();
    }
}

}  // namespace platform
