// The retention sweep of the log directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Platform.h"

// What the sweep asks of the system; tests pass their own clock or file operations.
struct LogSweepSystem {
    std::function<std::uint64_t()> currentTime = &platform::CurrentFileTime;
    std::function<void(
        const std::wstring&, const std::wstring&,
        const std::function<platform::EntryAction(const platform::DirectoryEntry&)>&)>
        forEachEntry = &platform::ForEachEntryWithPrefix;
};

// The moment before which an entry counts as old: `now` less `retentionDays` days. A period that
// reaches back beyond the start of the FILETIME scale gives 0, before which nothing was created.
std::uint64_t RetentionCutoff(std::uint64_t now, std::uint64_t retentionDays);

// Deletes the entries of `logDirectory` (which ends with a separator) whose names begin with
// `moduleBaseName` and a dot and that were created more than `retentionDays` days ago. Each entry
// is decided, and deleted if old, as it is listed. Reports nothing: what cannot be deleted stays.
void PurgeOldLogs(const std::wstring& logDirectory, const std::wstring& moduleBaseName,
                  std::uint64_t retentionDays, const LogSweepSystem& system = {});
