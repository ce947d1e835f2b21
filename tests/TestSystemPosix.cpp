#include "TestSystem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool EndProgram(int pid, bool forcibly) { return ::kill(pid, forcibly ? SIGKILL : SIGTERM) == 0; }

int InjectableError() { return EIO; }

std::string DeviceName() { return "/dev/null"; }

NamedPipe::NamedPipe(const std::filesystem::path& path) : path_(path) {
    valid_ = ::mkfifo(path_.c_str(), 0600) == 0;
}

NamedPipe::~NamedPipe() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

HeldFile::HeldFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    valid_ = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    handle_ = fd;
}

HeldFile::~HeldFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}
