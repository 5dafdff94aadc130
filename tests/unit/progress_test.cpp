// The meter's line and how a terminal is given it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "progress.hpp"

namespace {

TEST(progress, LineTellsDoneOfWholeAndRate) {
    struct each {
        std::int64_t done, whole;
        double seconds;
        const char* what;
        const char* want;
    };
    const each cases[] = {
        {250000, 1000000, 2.0, "records", "250000 of 1000000 records (25%), 125000 records/s"},
        {1000000, 1000000, 4.0, "records", "1000000 of 1000000 records (100%), 250000 records/s"},
        // Not known (an import from a pipe), or no longer right (the file
        // was cut by another program since its size was read): no share.
        {5000, -1, 0.5, "rows", "5000 rows, 10000 rows/s"},
        {1200, 1000, 1.0, "records", "1200 records, 1200 records/s"},
        {0, 0, 1.0, "records", "0 records, 0 records/s"},
        // Records so many that done * 100 would not fit 32 bits.
        {90000000000, 100000000000, 10.0, "records",
         "90000000000 of 100000000000 records (90%), 9000000000 records/s"},
    };
    for (const each& c : cases)
        EXPECT_EQ(progress::line(c.done, c.whole, c.seconds, c.what), c.want) << c.want;
}

// Each line from the row's start, blanks over what is left of a longer one
// before it, the cursor after the text; taken away as blanks.
TEST(progress, TerminalLineWritesOverTheOneBefore) {
    std::vector<std::string> wrote;
    progress::terminalline t([&](std::string_view s) { wrote.emplace_back(s); });
    t("12345");
    t("123");
    t("1234567");
    t({});
    t({});
    EXPECT_EQ(wrote, (std::vector<std::string>{"\r12345\r12345", "\r123  \r123", "\r1234567\r1234567",
                                               "\r       \r", "\r\r"}));
}

}  // namespace
