// Text typed at the Windows console, read as UTF-16 and made UTF-8, on every
// build: characters of every length, a pair split between two reads, a
// surrogate with no partner, and Ctrl-Z, which ends the input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "typed.hpp"

namespace {

struct reads {
    const char* label;
    std::vector<std::u16string> given;  // one string a read
    std::string want;
    bool ended;
};

void PrintTo(const reads& r, std::ostream* os) { *os << r.label; }

class Typed : public ::testing::TestWithParam<reads> {};

TEST_P(Typed, IsTheUtf8OfWhatWasTyped) {
    streams::typed t;
    std::string got;
    for (const std::u16string& w : GetParam().given) {
        std::string out(3 * w.size() + 3, '\0');
        out.resize(t.utf8(w.data(), w.size(), out.data()));
        got += out;
    }
    EXPECT_EQ(got, GetParam().want);
    EXPECT_EQ(t.ended, GetParam().ended);
}

INSTANTIATE_TEST_SUITE_P(
    Console, Typed,
    ::testing::Values(
        reads{"Ascii", {u"Ann,30,1200\r\n"}, "Ann,30,1200\r\n", false},
        reads{"EveryLength", {u"Jos\u00e9 \u65e5\U0001F600\r\n"}, "Jos\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\r\n", false},
        reads{"PairSplitBetweenReads", {u"a\xd83d", u"\xde00" "b"}, "a\xf0\x9f\x98\x80" "b", false},
        reads{"LoneHigh", {u"a\xd83d" "b"}, "a\xef\xbf\xbd" "b", false},
        reads{"LoneLow", {u"a\xde00" "b"}, "a\xef\xbf\xbd" "b", false},
        reads{"CtrlZEnds", {u"Ann,1,2\r\n\x1a\r\n", u"Bob,3,4\r\n"}, "Ann,1,2\r\n", true},
        reads{"CtrlZAfterAHalfPair", {u"a\xd83d", u"\x1a"}, "a\xef\xbf\xbd", true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
