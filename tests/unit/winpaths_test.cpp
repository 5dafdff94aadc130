// How the Windows backend reads a full path, checked on every build: which
// names are devices or streams, where a path's root ends, and which paths
// get the long-path prefix. A real device and a real long path of a Windows
// without Wine's leniency are not at hand here; the deciding text is.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "winpaths.hpp"

namespace {

using winpaths::kind;

struct named {
    const char* full;
    kind is;
};

const named names[] = {
    {"C:\\data\\EMP.DAT", kind::disk},
    {"C:\\data\\nul.dat", kind::device},
    {"C:\\data\\NUL", kind::device},
    {"C:\\data\\Con .txt", kind::device},
    {"C:\\data\\com1", kind::device},
    {"C:\\data\\LPT9.log", kind::device},
    {"C:\\data\\COM\xc2\xb9", kind::disk},  // UTF-8 bytes, not the one unit
    {"C:\\data\\CONOUT$", kind::device},
    {"C:\\data\\COM0", kind::disk},
    {"C:\\data\\COM10", kind::disk},
    {"C:\\data\\console", kind::disk},
    {"C:\\data\\nullity.dat", kind::disk},
    {"\\\\.\\NUL", kind::device},
    {"\\\\.\\PhysicalDrive0", kind::device},
    {"C:\\data\\EMP.DAT:stream", kind::stream},
    {"C:\\data\\EMP.DAT::$DATA", kind::stream},
    {"\\\\?\\C:\\data\\EMP.DAT:x", kind::stream},
    {"\\\\?\\C:\\data\\EMP.DAT", kind::disk},
    {"\\\\?\\UNC\\server\\share\\EMP.DAT", kind::disk},
    {"\\\\server\\share\\EMP.DAT:x", kind::stream},
    {"\\\\server\\share\\aux", kind::device},
    {"C:\\", kind::disk},
    {"\\\\?\\C:", kind::disk},
};

TEST(winpaths, EachFullPathIsADiskFileADeviceOrAStream) {
    for (const named& n : names) {
        SCOPED_TRACE(n.full);
        EXPECT_EQ(winpaths::classify(std::string_view(n.full)), n.is);
    }
    // The superscript digits, as UTF-16 has them.
    EXPECT_EQ(winpaths::classify(std::u16string_view(u"C:\\d\\COM\u00b9")), kind::device);
    EXPECT_EQ(winpaths::classify(std::u16string_view(u"C:\\d\\lpt\u00b3.txt")), kind::device);
    EXPECT_EQ(winpaths::classify(std::u16string_view(u"C:\\d\\COM\u2074")), kind::disk);
}

struct prefixed {
    std::string full, lead;
    std::size_t drop;
};

TEST(winpaths, OnlyLongPathsGetThePrefixThatLiftsMaxPath) {
    const std::string tail(300, 'x');
    const prefixed cases[] = {
        {"C:\\short\\EMP.DAT", "", 0},
        {"C:\\" + std::string(244, 'x'), "", 0},  // 247 units: the longest plain one
        {"C:\\" + std::string(245, 'x'), "\\\\?\\", 0},
        {"C:\\" + tail, "\\\\?\\", 0},
        {"\\\\server\\share\\" + tail, "\\\\?\\UNC\\", 2},
        {"\\\\?\\C:\\" + tail, "", 0},
        {"\\\\.\\" + tail, "", 0},
    };
    for (const prefixed& c : cases) {
        SCOPED_TRACE(c.full.substr(0, 20) + "... " + std::to_string(c.full.size()));
        std::size_t drop = 99;
        EXPECT_EQ(std::string(winpaths::prefixfor(std::string_view(c.full), drop)), c.lead);
        EXPECT_EQ(drop, c.drop);
    }
}

// Only "\\?\" itself asks for a path as it is; a rename by handle is made
// within one directory only, and given the full path, trailing dots kept.
TEST(winpaths, TheLiteralPrefixAndWhatARenameIsGiven) {
    EXPECT_TRUE(winpaths::literal(std::string_view("\\\\?\\Z:\\d\\EMP.DAT.")));
    EXPECT_TRUE(winpaths::literal(std::string_view("\\\\?\\UNC\\server\\share\\EMP.DAT")));
    for (std::string_view p : {"//?/Z:/d/EMP.DAT.", "\\\\.\\Z:\\EMP.DAT", "Z:\\EMP.DAT.", "\\\\?"})
        EXPECT_FALSE(winpaths::literal(p)) << p;
    struct renamed {
        std::string_view from, to;
        bool onedirectory;
    };
    const renamed cases[] = {
        {"C:\\d\\Temp.dat", "C:\\d\\EMP.DAT", true},
        {"C:\\Temp.dat", "C:\\EMP.DAT", true},
        {"\\\\?\\Z:\\d\\EMP.DAT..Temp.dat", "\\\\?\\Z:\\d\\EMP.DAT.", true},
        {"\\\\server\\share\\Temp.dat", "\\\\server\\share\\EMP.DAT", true},
        {"C:\\d\\Temp.dat", "C:\\e\\EMP.DAT", false},
        {"C:\\d\\Temp.dat", "C:\\d\\sub\\EMP.DAT", false},
    };
    for (const renamed& c : cases) {
        auto r = winpaths::renamefor(c.from, c.to);
        EXPECT_EQ(r.onedirectory, c.onedirectory) << c.from << " " << c.to;
        EXPECT_EQ(r.name, c.to);
    }
}

}  // namespace
