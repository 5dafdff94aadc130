// What the end-to-end tests share: the menu as it is written off a terminal,
// and a few stored records, built independently of the program's struct.
#pragma once

#include <string>

#include "empdat.hpp"

namespace testing_support {

inline const std::string menu =
    "1. Add Record2. List Records3. Modify Records4. Delete Records5. ExitYour Choice: ";

inline const std::string ann = record("Ann", 30, 1200);
inline const std::string bob = record("Bob", 41, 950.5f);
inline const std::string cy = record("Cy", 50, 10);

}  // namespace testing_support
