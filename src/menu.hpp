// The menu and the operations on records.
#pragma once

#include <string>

#include "console.hpp"
#include "records.hpp"

namespace emp {

// Opens EMP.DAT in the current directory, or the data file at path, and
// runs the menu on c until key 5 or the end of input. Returns the exit
// status: 0, or 1 when the data file can be neither opened nor created.
int run(con::console& c, const std::string& path = records::dataname);

}  // namespace emp
