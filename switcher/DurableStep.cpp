// A step made durable or taken back.
#include "switcher/DurableStep.h"

#include <QFileInfo>

using platform::StepResult;

Outcome TakeStep(const Step& step, const Flush& flush, const Step& undo, StepResult* why) {
    const StepResult taken = step();
    if (why != nullptr) {
        *why = taken;
    }
    if (taken == StepResult::BothNames) {
        return Outcome::BothNames;
    }
    if (taken != StepResult::Done) {
        return Outcome::NotDone;
    }
    if (flush()) {
        return Outcome::Done;
    }
    // A name that might not last is taken back, so that a caller told of a failure finds the
    // directory as it was.
    if (!undo) {
        return Outcome::DoneNotDurable;
    }
    switch (undo()) {
        case StepResult::Done: {
            // Taken back, the names are as they were whether or not that lasts: a power cut leaves
            // the one state or the other, and the caller is told of the one it sees now.
            [[maybe_unused]] const bool flushed = flush();
            return Outcome::NotDone;
        }
        case StepResult::BothNames:
            return Outcome::BothNames;
        default:
            return Outcome::DoneNotDurable;
    }
}

Step Removal(const Step& remove) {
    return [remove] {
        const StepResult removed = remove();
        return removed == StepResult::NotFound ? StepResult::Done : removed;
    };
}

Flush FlushOf(const platform::LockedDirectory& directory) {
    return [&directory] { return directory.Flush(); };
}

Flush FlushOfDirectoryOf(const QString& path) {
    return [directory = QFileInfo(path).path().toStdWString()] {
        return platform::FlushDirectory(directory);
    };
}

std::wstring Wide(const QString& path) { return path.toStdWString(); }
