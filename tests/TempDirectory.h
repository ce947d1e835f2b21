// A fresh directory for one test, removed with everything in it afterwards. Uses only the C++
// library (and the tests' own long-path form), so that it serves on every backend.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "TestSystem.h"
#include "platform/Platform.h"

class TempDirectory {
  public:
    TempDirectory() {
        std::mt19937_64 random(static_cast<std::uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count()));
        for (;;) {
            path_ = std::filesystem::temp_directory_path() /
                    ("quaverlintock-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~TempDirectory() {
        std::error_code ignored;
        // Read-only entries would stop the removal on Windows; paths below may be long.
        const std::filesystem::path whole = PathPastTheOldLimit(path_);
        for (std::filesystem::recursive_directory_iterator entry(whole, ignored), end; entry != end;
             entry.increment(ignored)) {
            std::filesystem::permissions(entry->path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(whole, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The directory in the platform layer's terms, ending with the separator.
    std::wstring Wide() const { return WideOf(path_) + platform::PathSeparator(); }

    static std::wstring WideOf(const std::filesystem::path& path) {
        return platform::WideFromUtf8(path.u8string());
    }

    // Writes `contents` into a file of this directory (or below it) named `name`.
    std::filesystem::path Write(const std::string& name, const std::string& contents = "x") const {
        const std::filesystem::path file = path_ / std::filesystem::u8path(name);
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }

    bool Has(const std::string& name) const {
        std::error_code ignored;
        return std::filesystem::exists(path_ / std::filesystem::u8path(name), ignored);
    }

  private:
    std::filesystem::path path_;
};
