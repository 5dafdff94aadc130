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

// An import's rows, with the share of the input read where it is a file.
TEST(progress, LineOfRowsTellsTheShareOfTheInput) {
    struct each {
        std::int64_t done, part, whole;
        double seconds;
        const char* want;
    };
    const each cases[] = {
        {250000, 3000000, 12000000, 2.0, "250000 rows, 25% of 12000000 bytes, 125000 rows/s"},
        {1000000, 12000000, 12000000, 4.0, "1000000 rows, 100% of 12000000 bytes, 250000 rows/s"},
        // From a pipe, or a file another program cut since its size was read.
        {5000, 65536, -1, 0.5, "5000 rows, 10000 rows/s"},
        {5000, 65536, 1000, 1.0, "5000 rows, 5000 rows/s"},
        {0, 0, 0, 1.0, "0 rows, 0 rows/s"},
        // Inputs so large that part * 100 would not fit 32 bits.
        {900000000, 90000000000, 100000000000, 10.0, "900000000 rows, 90% of 100000000000 bytes, 90000000 rows/s"},
    };
    for (const each& c : cases)
        EXPECT_EQ(progress::line(c.done, c.part, c.whole, c.seconds, "rows"), c.want) << c.want;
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
