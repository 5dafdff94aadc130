// The failure points: a table of file calls laid over the one below it, so
// that a test can make any call of the records layer fail or come back
// short, the same on every platform. Owns the counts and the layer below;
// knows nothing of what the records layer does with a call.
#pragma once

#include "files.hpp"

namespace records {

// Failure points for tests: every call made through io counts as one, locks
// and the check of the name included. Calls made through quiet count as none:
// letting go of a lock (where it fails, the handle is closed, which lets go
// too), the look at a file's identity before release() closes its handle
// (where it fails, the handle is kept open), and the clean-up of a pass that
// has already failed.
// arm(n) makes the n-th call from now fail with files::ioerror; arm(0) turns
// that off. shorten(n) makes the n-th call from now, when it is a write,
// write only the first half of its bytes and come back short, once;
// shortened() tells whether it did. calls() counts the calls since the last
// arm(). layer(o) sends every call, through io or quiet, on to o from then
// on, and layer(nullptr) back to the platform's own calls.
namespace faults {
void arm(long n);
void shorten(long n);
bool shortened();
long calls();
void layer(const files::ops* o);

extern const files::ops points;  // counted, then made on the layer below
extern const files::ops passed;  // made on the layer below, not counted
}  // namespace faults

inline constexpr const files::ops* io = &faults::points;
inline constexpr const files::ops* quiet = &faults::passed;

}  // namespace records
