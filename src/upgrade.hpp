// Inside the records layer only: what the release before the recovery tail
// left beside a data file when a pass of it was cut short, finished as that
// release finished it, and then removed, so that it is never applied again
// (by this release or by that one run later).
//
// - The redo file, "<data file>.redo": one entry of 144 bytes ("emp redo",
//   the record's offset, the data file's identity, the record before and
//   after, an FNV-1a check). A whole entry for this file whose record is
//   the old one, the new one or a mix of the two is written again.
// - A marked redo copy, at the data file's replacement name (Temp.dat, or
//   "<name>.Temp.dat"): the new contents whole, then a 40-byte mark ("emp
//   copy", their size, the data file's identity, a check). The contents are
//   copied over the data file, which is cut to their size and synced.
//
// That release told the file by its identity; so does this, for its files
// only. A redo file that is not whole, or not for this file, is removed
// unapplied, as that release would have spent it; a copy without its mark,
// or marked for another file, is left for a delete, which removes whatever
// stands at its replacement name; a redo file larger than an entry, or no
// plain file, is not that release's and is left alone.
#pragma once

#include <string>

#include "error.hpp"
#include "files.hpp"

namespace records {

// Whether that release's redo file, or a copy ending in its mark, stands
// beside path's data file: cheap, and false for this release's Temp.dat.
bool hasold(const std::string& path);

// Finishes what is there, under the exclusive lock on fd, path's data file
// open for update. changed: fd's records were written.
error finishold(files::handle fd, const std::string& path, bool& changed);

}  // namespace records
