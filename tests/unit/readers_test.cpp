// Listings that let go of their lock while other handles (other processes,
// for the locks) change the file: records modified where they lie while a
// listing on threads writes, and a reader that may only read, shown a pass
// left cut short as it stands, whose file another pass rewrites meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faults.hpp"
#include "killed.hpp"
#include "lines.hpp"
#include "records_fixture.hpp"

namespace {

using namespace records_fixture;

constexpr int scanned = 2560;  // one read-ahead block of a scan

// Opened as this user may only read it: the open for writing is refused,
// with the code each platform says that with (EACCES, ERROR_ACCESS_DENIED).
int refusal() {
    for (int c : {13, 5})
        if (files::denied(c)) return c;
    return files::ioerror;
}

constexpr files::ops readonly = [] {
    files::ops o = files::native;
    o.openrw = [](const char*, files::handle&) { return refusal(); };
    return o;
}();

std::vector<employee> listed() {
    records::error err;
    auto f = records::datafile::open(records::dataname, err);
    EXPECT_TRUE(f) << err.text();
    std::vector<employee> v;
    employee e;
    if (!f) return v;
    f->rewind();
    while (f->next(e)) v.push_back(e);
    return v;
}

std::vector<employee> without(std::vector<employee> v, const std::string& name) {
    v.erase(std::remove_if(v.begin(), v.end(), [&](const employee& r) { return records::named(r, name); }),
            v.end());
    return v;
}

// A delete in place of `name` (the file has a second name), killed at the
// first call at or after `from` that leaves its new records whole on disk
// and not yet copied to their places: the file is then as that pass left
// it, and what a reader that may only read is shown is `now`. The call
// found, or 0 when none does.
long cutwhole(const std::vector<employee>& now, const std::string& name, long from = 1) {
    const std::string before = slurp(records::dataname);
    for (long n = from; n < 200; ++n) {
        spit(records::dataname, before);
        {
            records::error err;
            auto f = records::datafile::open(err);
            EXPECT_TRUE(f) << err.text();
            if (!f) return 0;
            killed::from(n);
            std::size_t count = 0;
            bool done = false;
            records::erase(*f, name, count, done);
        }
        killed::off();
        const std::string cut = slurp(records::dataname);
        if (cut.size() % 48 == 0 && cut.compare(0, bytes(now).size(), bytes(now)) == 0) break;  // finished
        records::faults::layer(&readonly);
        bool shown = bytes(listed()) == bytes(now);
        records::faults::layer(nullptr);
        if (shown && cut.size() > before.size()) return n;
    }
    spit(records::dataname, before);
    return 0;
}

// A reader that may only read lists, as it stands, a delete in place left
// cut short with its new records whole; it lets go of its lock. Meanwhile a
// writer finishes that pass and leaves another one cut short the same way,
// at the same file size, with a tail of another salt. The reader then ends
// saying the file was rewritten, or goes on shown what the second pass
// gives; never a mixture.
TEST_F(Records, ReaderOfAPassCutShortTellsAnotherOneFromIt) {
    const auto old = many(scanned + 400);
    spit(records::dataname, bytes(old));
    fs::create_hard_link(records::dataname, "twin");
    const auto first = without(old, "r5"), second = without(first, "r7");
    ASSERT_GT(cutwhole(first, "r5"), 0) << "no call leaves the first pass's new records whole";

    records::faults::layer(&readonly);
    records::error err;
    auto r = records::datafile::open(records::dataname, err);
    ASSERT_TRUE(r) << err.text();
    std::vector<employee> got;
    employee e;
    r->rewind();
    for (int i = 0; i < scanned && r->next(e); ++i) got.push_back(e);
    r->release();
    records::faults::layer(nullptr);

    {
        auto w = open();  // finishes the first pass
        ASSERT_TRUE(w);
        ASSERT_TRUE(bytes(scan(*w)) == bytes(first));
    }
    ASSERT_GT(cutwhole(second, "r7"), 0) << "no call leaves the second pass's new records whole";

    records::faults::layer(&readonly);
    while (r->next(e)) got.push_back(e);
    if (r->scanerror()) {
        // What it had read ahead before it let go of the lock, then no more.
        EXPECT_EQ(r->scanerror().text(), "EMP.DAT was rewritten by another program");
        ASSERT_LT(got.size(), first.size());
        EXPECT_TRUE(bytes(got) == bytes(std::vector<employee>(first.begin(), first.begin() + got.size())));
    } else {
        EXPECT_TRUE(bytes(got) == bytes(second)) << got.size() << " records listed, not the second pass's";
    }
}

// On threads, each run read is handed over with the records that the next
// read's check looks at again (datafile::trade): another process's modify of
// the last record read ahead, made while the listing writes, moves nothing,
// and the listing goes on to the end.
TEST_F(Records, ListingOnThreadsGoesOnOverTheLastRecordReadAheadModified) {
    constexpr int count = 100'000;
    spit(records::dataname, bytes(many(count)));
    auto f = open();
    std::size_t calls = 0, listed = 0, modified = 0;
    bool ok = lines::list(*f, lines::breaks::after, [&](const char* p, std::size_t n) {
        listed += static_cast<std::size_t>(std::count(p, p + n, '\n'));
        if (++calls > 1 && f->offset() + 48 < static_cast<std::int64_t>(count) * 48) {
            auto g = open();
            bool found = false;
            std::string name = "r" + std::to_string(f->offset() / 48);
            EXPECT_FALSE(records::change(*g, name, record("Mod", 1, 1), found));
            modified += found;
        }
        return true;
    }, 4);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(f->scanerror()) << f->scanerror().text();
    EXPECT_EQ(listed, static_cast<std::size_t>(count));
    EXPECT_GT(modified, 2u) << calls << " blocks";
}

}  // namespace
