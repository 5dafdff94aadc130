// No vector way for the cents on a CPU this build has none for: the plain
// one does it all.
#include "lines.hpp"

namespace lines {

centsway vector() { return nullptr; }

const char* vectorname() { return "none"; }

}  // namespace lines
