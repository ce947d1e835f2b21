// One step on a directory, made durable or taken back: the undo of every move, written once.
#pragma once

#include <QString>

#include <functional>
#include <string>

#include "platform/Platform.h"

// What became of a step, as far as the run can tell.
enum class Outcome {
    NotDone,         // not taken, or taken back: the names are as they were
    Done,            // taken, and durable
    DoneNotDurable,  // taken, then neither made durable nor taken back: it stands as long as the
                     // machine runs, a power cut may undo it, and nothing further is to change
    BothNames,       // the file stands under its old and its new name: the step could neither be
                     // completed nor taken back
};

using Step = std::function<platform::StepResult()>;
// Makes the names changed in one directory durable; false when that failed.
using Flush = std::function<bool()>;

// Takes `step`; once it is done, makes it durable with `flush`; where that fails, takes the step
// back with `undo` and flushes again. Without `undo` the step cannot be taken back, and a failed
// flush leaves it done but not durable. `why`, when given, receives the step's own answer, for
// callers that act on why it was not done.
[[nodiscard]] Outcome TakeStep(const Step& step, const Flush& flush, const Step& undo = {},
                               platform::StepResult* why = nullptr);

// A removal as a step: a name that is gone already is as good as removed.
Step Removal(const Step& remove);

// The flush of the locked directory, and of the directory that holds `path`.
Flush FlushOf(const platform::LockedDirectory& directory);
Flush FlushOfDirectoryOf(const QString& path);

std::wstring Wide(const QString& path);
