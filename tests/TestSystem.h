// The little the tests themselves need of the operating system, one source file per backend.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ProgramRun.h"

// True when the Windows calls are answered by Wine rather than by Windows.
bool RunningUnderWine();

// A directory for the test's own files on another file system than `beside` (on Windows another
// drive), or nothing when the system offers none.
std::optional<std::filesystem::path> DirectoryOnAnotherFileSystem(
    const std::filesystem::path& beside);

// Makes `files` look created `days` days before a run started with `options`: on Windows their
// creation and last-write times are set back; on POSIX, where a creation time cannot be set, the
// run's clock is moved forward instead. False when neither can be done here.
bool AgeFilesForRun(const std::vector<std::filesystem::path>& files, int days, RunOptions& options);
