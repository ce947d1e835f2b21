#include "TestSystem.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

// faketime moves the clock of the program it is preloaded into.
const char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

}  // namespace

bool RunningUnderWine() { return false; }

std::optional<std::filesystem::path> DirectoryOnAnotherFileSystem(
    const std::filesystem::path& beside) {
    // /dev/shm is a tmpfs of its own on Linux.
    struct stat shm {
    }, here{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(beside.c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev) {
        return std::nullopt;
    }
    return std::filesystem::path("/dev/shm");
}

bool AgeFilesForRun(const std::vector<std::filesystem::path>&, int days, RunOptions& options) {
    std::error_code error;
    if (!std::filesystem::exists(kFakeTime, error)) {
        return false;
    }
    options.environment["LD_PRELOAD"] = kFakeTime;
    options.environment["FAKETIME"] = "+" + std::to_string(days) + "d";
    // The sanitizer runtime must come first unless told otherwise.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return true;
}
