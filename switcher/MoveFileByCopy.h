// Moving a module file by copying its bytes, for moves a plain rename must not or cannot make.
#pragma once

#include <QString>

#include "platform/Platform.h"
#include "switcher/DurableStep.h"

// The points of a move at which a test can stop the program (platform::ReachedStopPoint).
inline constexpr char kStopSourceExamined[] = "source-examined";
inline constexpr char kStopTemporaryCreated[] = "temporary-created";
inline constexpr char kStopCopyFlushed[] = "copy-flushed";
inline constexpr char kStopFinalName[] = "final-name";

// Moves the file `source` in the locked `directory` to the new name `target` there by copying it.
// Done when `target` holds a complete, durable copy and `source` is gone. The copy is written and
// flushed under a temporary name, takes the source's own name in its place in one atomic step, and
// then the name `target`: the directory never holds both names, and a run ended at any moment
// leaves one of them holding the module, and at most a temporary file beside it. NotDone leaves
// the source's name holding the module's bytes and nothing else. A file standing at `target` is
// never replaced: the copy then stays under the source's name, and the outcome is BothNames.
// `source` must be a regular file, or a symbolic link to one, and must not be empty.
[[nodiscard]] Outcome MoveFileByCopy(const platform::LockedDirectory& directory,
                                     const QString& source, const QString& target);

// Puts a copy of `source` (opened already, at `sourcePath`, anywhere) under the new name `target`
// in the locked `directory`, and then removes `source`, as NameThenReleaseSource does. `source`
// must not be empty.
[[nodiscard]] Outcome CopyIntoPlace(const platform::LockedDirectory& directory,
                                    platform::SourceFile& source, const QString& sourcePath,
                                    const QString& target);

// Gives a file its new name with `name` (a copy's rename, or a source's own new name), made
// durable by `flush`, and then lets go of the name `source` was opened by (at `sourcePath`). Done
// when both are durable; DoneNotDurable when the second may not last (the source may come back
// beside the new name); NotDone when the new name was taken back, the source keeping its name;
// BothNames when neither could be undone.
[[nodiscard]] Outcome NameThenReleaseSource(const Step& name, const Step& takeBack,
                                            const Flush& flush, platform::SourceFile& source,
                                            const QString& sourcePath);

// True when `fileName` is the name of a temporary file that a move by copy makes on its way to the
// file name `targetName`: "<targetName>.<six letters or digits>.part".
bool IsTemporaryNameFor(const QString& fileName, const QString& targetName);
