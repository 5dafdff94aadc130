// What the release before the recovery tail left when a pass of it was cut
// short: its redo file and its marked redo copy, finished as that release
// finished them, then removed; never applied to another file, never again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records_fixture.hpp"
#include "tail.hpp"

namespace {

using namespace records_fixture;
constexpr std::size_t rec = records::recsize;

files::fileid idof(const std::string& name) {
    files::handle h = files::none;
    files::fileid id;
    EXPECT_EQ(files::native.openold(name.c_str(), h), 0);
    EXPECT_EQ(files::native.identity(h, id), 0);
    files::native.close(h);
    return id;
}

// That release's redo entry for `now` over `was` at `at`, for the file id.
std::string entryfor(std::int64_t at, const files::fileid& id, const employee& was, const employee& now) {
    struct {
        char magic[8] = {'e', 'm', 'p', ' ', 'r', 'e', 'd', 'o'};
        std::int64_t at;
        std::uint64_t volume, file, high;
        employee was, now;
        std::uint64_t check;
    } x;
    static_assert(sizeof x == 144);
    x.at = at;
    x.volume = id.volume;
    x.file = id.file;
    x.high = id.high;
    x.was = was;
    x.now = now;
    x.check = records::fnv(&x, offsetof(decltype(x), check));
    return std::string(reinterpret_cast<const char*>(&x), sizeof x);
}

// Its marked redo copy of `contents`, for the file id.
std::string copyof(const std::string& contents, const files::fileid& id) {
    struct {
        char magic[8] = {'e', 'm', 'p', ' ', 'c', 'o', 'p', 'y'};
        std::uint64_t size, volume, file, check;
    } m;
    static_assert(sizeof m == 40);
    m.size = contents.size();
    m.volume = id.volume;
    m.file = id.file;
    m.check = records::fnv(&m, offsetof(decltype(m), check));
    return contents + std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

std::string listedbytes() {
    records::error err;
    auto f = records::datafile::open(err);
    EXPECT_TRUE(f) << err.text();
    if (!f) return "";
    std::vector<employee> v;
    employee e;
    f->rewind();
    while (f->next(e)) v.push_back(e);
    return bytes(v);
}

class Upgrade : public Records {};

// The redo entry of a Modify cut short: a record half written is written
// whole; one written since (neither old nor new) is left; one for another
// file is never applied; each time the redo file is gone after.
TEST_F(Upgrade, RedoEntryIsFinishedOnceThenRemoved) {
    struct redocase {
        const char* label;
        bool half, since, otherfile;
    };
    const redocase cases[] = {
        {"a record half written", true, false, false},
        {"a record written since", false, true, false},
        {"an entry for another file", true, false, true},
    };
    const auto old = many(3);
    const employee now = record("Zed", 9, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto start = old;
        spit(records::dataname, bytes(start));
        files::fileid id = idof(records::dataname);
        if (c.otherfile) id.file ^= 1;
        std::string file = bytes(start);
        if (c.half) std::memcpy(file.data() + rec, &now, rec / 2);
        if (c.since) {
            employee third = record("Third", 3, 3);
            std::memcpy(file.data() + rec, &third, rec);
        }
        spit(records::dataname, file);
        spit("EMP.DAT.redo", entryfor(static_cast<std::int64_t>(rec), id, old[1], now));
        std::string want = file;
        if (!c.otherfile && c.half) std::memcpy(want.data() + rec, &now, rec);
        EXPECT_EQ(hex(listedbytes()), hex(want));
        EXPECT_FALSE(fs::exists("EMP.DAT.redo")) << "the redo file is still there";
        // Never applied again, by this release or the one before.
        auto again = old;
        again[1] = record("Later", 4, 4);
        spit(records::dataname, bytes(again));
        EXPECT_EQ(hex(listedbytes()), hex(bytes(again)));
    }
}

// A delete in place of that release, cut short as it copied its marked
// copy over EMP.DAT: EMP.DAT is a mix; the copy's contents are put whole,
// the copy removed. A copy marked for another file is never applied.
TEST_F(Upgrade, MarkedCopyIsFinishedAndRemoved) {
    const auto old = many(8);
    std::vector<employee> fresh(old.begin() + 1, old.end());
    for (bool other : {false, true}) {
        SCOPED_TRACE(other ? "marked for another file" : "marked for this file");
        std::string mixed = bytes(old);
        std::memcpy(mixed.data(), bytes(fresh).data(), 3 * rec);  // the copy went as far as record 3
        spit(records::dataname, mixed);
        files::fileid id = idof(records::dataname);
        if (other) id.file ^= 1;
        spit(records::tempname, copyof(bytes(fresh), id));
        EXPECT_EQ(hex(listedbytes()), hex(other ? mixed : bytes(fresh)));
        EXPECT_NE(fs::exists(records::tempname), !other);
        EXPECT_EQ(hex(slurp(records::dataname)), hex(other ? mixed : bytes(fresh)));
        fs::remove(records::tempname);
    }
}

}  // namespace
