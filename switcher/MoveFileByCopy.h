// Moving a module file by copying its bytes, for moves a plain rename must not or cannot make.
#pragma once

#include <QString>

#include "platform/Platform.h"

// The points of a move at which a test can stop the program (platform::ReachedStopPoint).
inline constexpr char kStopSourceExamined[] = "source-examined";
inline constexpr char kStopTemporaryCreated[] = "temporary-created";
inline constexpr char kStopCopyFlushed[] = "copy-flushed";
inline constexpr char kStopFinalName[] = "final-name";

// Moves `source` to the new name `target` in the same directory by copying it. True when `target`
// holds a complete, durable copy and `source` is gone. The copy is written and flushed under a
// temporary name, takes the source's own name in its place in one atomic step, and then the name
// `target`: the directory never holds both names, and a run ended at any moment leaves one of them
// holding the module, and at most a temporary file beside it. On false the source's name holds the
// module's bytes and nothing else is left. A file standing at `target` is never replaced. `source`
// must be a regular file, or a symbolic link to one, and must not be empty.
bool MoveFileByCopy(const QString& source, const QString& target);

// What putting a file in place came to.
enum class Placement {
    NotPlaced,  // the file stays where it was, and nothing new stands at the target
    Placed,     // the target holds the file, durably, and it is gone from where it was
    // Placed, but a step that can no longer be undone may not last through a power cut: the run
    // is to change nothing further.
    PlacedNotFlushed,
};

// Puts a copy of `source` (opened already, at `sourcePath`) under the new name `target`, anywhere,
// and then removes `source`. `source` must not be empty.
Placement CopyIntoPlace(platform::SourceFile& source, const QString& sourcePath,
                        const QString& target);

// True when `fileName` is the name of a temporary file that a move by copy makes on its way to the
// file name `targetName`: "<targetName>.<six letters or digits>.part".
bool IsTemporaryNameFor(const QString& fileName, const QString& targetName);
