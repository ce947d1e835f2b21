/*
 * Turns the first line of a mount's status file into a path this system can open, or into a reason
 * the caller can give for having none.
 */
#include <fstream>

#include "TestSystem.h"

std::optional<std::filesystem::path> MountedForTheTests(const std::string& directory,
                                                        const std::string& name, std::string* why) {
    const std::string status = directory + "/" + name + ".status";
    const auto file = FromLinuxPath(status);
    // An empty directory needs its own check, since the status path would then be "/name.status",
    // still a well-formed Linux path.
    if (directory.empty() || !file) {
        *why = "the tests' own file systems are mounted only where the build runs on Linux";
        return std::nullopt;
    }
    std::ifstream in(*file);
    std::string line;
    if (!std::getline(in, line)) {
        *why = "no " + status + ": tools/filesystems.sh up " + directory + " writes it";
        return std::nullopt;
    }
    const std::string mounted = "mounted at ", skipped = "skip: ";
    // "mounted at /mnt/a" loses its first 11 characters and leaves "/mnt/a".
    if (line.compare(0, mounted.size(), mounted) == 0) {
        return FromLinuxPath(line.substr(mounted.size()));
    }
    *why = line.compare(0, skipped.size(), skipped) == 0 ? line.substr(skipped.size())
                                                         : status + " says: " + line;
    return std::nullopt;
}
