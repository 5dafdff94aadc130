// The failure points: a table of file calls that the tests lay around the
// records layer's (calls.hpp), so that any call of that layer can be made to
// fail or come back short, the same on every platform. Owns the counts and
// the layer below; knows nothing of what the records layer does with a call.
#pragma once

#include "faults.hpp"
#include "files.hpp"

namespace records::faults {

// Every call the records layer makes through records::os counts as one,
// locks and the check of the name included; those through
// records::besteffort count as none, as their failure is told by nothing.
// arm(n) makes the n-th call from now fail with files::ioerror; arm(0) turns
// that off. shorten(n) makes the n-th call from now, when it is a write,
// write only the first half of its bytes and come back short, once;
// shortened() tells whether it did. calls() counts the calls since the last
// arm(). layer(o) sends every call on to o from then on, and layer(nullptr)
// back to the platform's own calls. The first of arm(), shorten() and
// layer() lays the failure points around the records layer's calls, for the
// rest of the process.
void arm(long n);
void shorten(long n);
bool shortened();
long calls();
void layer(const files::ops* o);

}  // namespace records::faults
