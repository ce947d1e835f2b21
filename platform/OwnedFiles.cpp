// The owned source and temporary files: what their objects do alike on every OS. What they hold
// and how they act on it is each backend's own.
#include "platform/Platform.h"

#include <utility>

namespace platform {

SourceFile::SourceFile(Impl* impl) : impl_(impl) {}
SourceFile::SourceFile(SourceFile&& other) noexcept = default;
SourceFile& SourceFile::operator=(SourceFile&& other) noexcept = default;
SourceFile::~SourceFile() = default;

void SourceFile::Close() { impl_.reset(); }

TemporaryFile::TemporaryFile(Impl* impl) : impl_(impl) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : impl_(std::move(other.impl_)), kept_(other.kept_) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        if (impl_ && !kept_) {
            Discard();
        }
        impl_ = std::move(other.impl_);
        kept_ = other.kept_;
    }
    return *this;
}

// Discarded unless kept: a temporary never outlives its run by the run's own doing.
TemporaryFile::~TemporaryFile() {
    if (impl_ && !kept_) {
        Discard();
    }
}

}  // namespace platform
