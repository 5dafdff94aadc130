// The tables every file call of the records layer is made through: the
// platform's own calls, unless a test has laid a table of its own around
// them (to fail calls in turn, watch them or play a power cut). Owns no
// call; makes none.
#pragma once

#include "files.hpp"

namespace records {

// The records layer's file calls.
inline const files::ops* os = &files::native;

// The calls whose failure is no failure of the pass, as each has a safe way
// on without it: letting go of a lock (where it fails, the handle is closed,
// which lets go too); a look whose failure leaves something unknown, and the
// pass takes the way that needs it not (a file's identity before its handle
// is closed, kept open where it fails; its size and stamp after a read;
// whether the release before left anything; the mark on a new file, which
// then goes unmarked); and clean-up whose failure the next pass meets and
// mends (a spent tail cut off, a handle given up, what a pass that failed or
// was killed left). Nothing is told of them, so a test that fails the
// layer's calls one at a time, each to be told, passes them over.
inline const files::ops* besteffort = &files::native;

}  // namespace records
