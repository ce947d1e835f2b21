// Moving a module file by copying its bytes, for moves a plain rename cannot make.
#pragma once

#include <QString>

// Moves `source` to the new name `target` by copying it, never leaving a partial file under
// `target` and never replacing one that exists there. True when `target` holds the complete,
// durable copy and `source` is gone. On false, `source` is untouched, nothing new stands under
// `target`, and no temporary file is left behind. `source` must be a regular file, or a symbolic
// link to one; it must not be empty.
bool MoveFileByCopy(const QString& source, const QString& target);

// True when `fileName` is the name of a temporary file that MoveFileByCopy makes on its way to
// the file name `targetName`: "<targetName>.<six letters or digits>.part".
bool IsTemporaryNameFor(const QString& fileName, const QString& targetName);
