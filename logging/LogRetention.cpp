#include "logging/LogRetention.h"

std::uint64_t RetentionCutoff(std::uint64_t now, std::uint64_t retentionDays) {
    if (retentionDays > now / platform::kFileTimeTicksPerDay) {
        return 0;
    }
    return now - retentionDays * platform::kFileTimeTicksPerDay;
}

void PurgeOldLogs(const std::wstring& logDirectory, const std::wstring& moduleBaseName,
                  std::uint64_t retentionDays, const LogSweepSystem& system) {
    // The clock is read once: every entry is judged against the same moment.
    const std::uint64_t cutoff = RetentionCutoff(system.currentTime(), retentionDays);
    system.forEachEntry(logDirectory, moduleBaseName + L'.',
                        [&](const platform::DirectoryEntry& entry) {
                            // Created at the cutoff or later: kept. The delete refuses
                            // directories and read-only files; whatever it refuses stays, and
                            // the sweep goes on.
                            return platform::CompareFileTimes(entry.creationTime, cutoff) < 0
                                       ? platform::EntryAction::Delete
                                       : platform::EntryAction::Keep;
                        });
}
