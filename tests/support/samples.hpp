// What the tests share: the menu as it is written off a terminal and as it
// stands on the screen, and a few stored records, built independently of the
// program's struct (and, for the in-process tests, the same records as the
// program's own type).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "empdat.hpp"

namespace testing_support {

// The menu's lines, top to bottom, as the program writes them.
inline const std::vector<std::string> menulines = {
    "1. Add Record", "2. List Records", "3. Modify Records", "4. Delete Records", "5. Exit", "Your Choice: ",
};

// Off a terminal the lines run together, with nothing between them.
inline const std::string menu = [] {
    std::string s;
    for (const std::string& l : menulines) s += l;
    return s;
}();

// The menu on the screen: each line at column 30, on every other row from
// row 10, the choice's line on choicerow (row 20, or the last row of a
// smaller window). Rows as a screen capture gives them, trimmed on the right.
inline std::vector<std::pair<int, std::string>> menurows(int choicerow = 20) {
    std::vector<std::pair<int, std::string>> rows;
    for (std::size_t i = 0; i < menulines.size(); ++i) {
        std::string line = menulines[i];
        line.erase(line.find_last_not_of(' ') + 1);
        int row = i + 1 < menulines.size() ? 10 + 2 * static_cast<int>(i) : choicerow;
        rows.emplace_back(row, std::string(30, ' ') + line);
    }
    return rows;
}

inline const std::string ann = record("Ann", 30, 1200);
inline const std::string bob = record("Bob", 41, 950.5f);
inline const std::string cy = record("Cy", 50, 10);
inline const std::string zed = record("Zed", 1, 1);
inline const std::string ann22 = record("Ann", 22, 10);

// Two records of one name with another between them.
inline const std::string abc = ann + bob + ann22;

}  // namespace testing_support

#if __has_include("records.hpp")
namespace testing_support::typed {

inline const employee ann = record("Ann", 30, 1200.0f);
inline const employee bob = record("Bob", 41, 950.5f);
inline const employee cy = record("Cy", 50, 10.0f);
inline const employee zed = record("Zed", 1, 1.0f);

}  // namespace testing_support::typed
#endif
