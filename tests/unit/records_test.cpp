// The records layer on real files in a fresh directory: the bytes on disk,
// scans over whole records, appends, overwrites, and the replacement file that
// a delete pass builds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "empdat.hpp"
#include "faults.hpp"
#include "records.hpp"
#include "records_fixture.hpp"
#include "tempdir.hpp"

namespace {

using namespace records_fixture;

// Comparing hex of the raw bytes tells apart floats that == calls equal, such as -0.0f and 0.0f,
// and keeps a failed check readable.
std::string text(const employee& e) { return hex(bytes(e)); }

TEST_F(Records, AppendWritesTheRecordAsItLiesOnDisk) {
    auto f = open();
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->append(record("Ann", 30, 1200.0f)));
    ASSERT_FALSE(f->append(record("Bob", -2, -0.5f)));

    // The name field is 3 + 37 = 40 bytes, then come four for the int and four for the float, low
    // byte first: 48 in all. The explicit length 4 is needed, because a literal read as a C string
    // would end at its first zero byte.
    std::string ann = "Ann" + std::string(37, '\0') + std::string("\x1e\0\0\0", 4) +
                      std::string("\0\0\x96\x44", 4);  // 1200.0f is 0x44960000
    std::string bob = "Bob" + std::string(37, '\0') + std::string("\xfe\xff\xff\xff", 4) +
                      std::string("\0\0\0\xbf", 4);  // -0.5f is 0xbf000000
    // The file is read while f is still open, so append itself must have got the bytes there, not
    // a later close.
    EXPECT_EQ(hex(slurp(records::dataname)), hex(ann + bob));
}

TEST_F(Records, OpenCreatesAnEmptyFileWhenMissing) {
    ASSERT_FALSE(fs::exists(records::dataname));
    auto f = open();
    ASSERT_TRUE(f);
    EXPECT_TRUE(fs::is_regular_file(records::dataname));
    EXPECT_EQ(f->size(), 0);
    EXPECT_TRUE(scan(*f).empty());
    // The handle is dropped before the size is taken, so that a byte written on closing would show
    // too.
    f.reset();
    EXPECT_EQ(fs::file_size(records::dataname), 0u);
}

TEST_F(Records, OpenKeepsAnExistingFile) {
    // Three records and four loose bytes make 148 bytes. Opening, scanning and closing must leave
    // the tail alone; only a write may take it away.
    std::string old = bytes(many(3)) + "tail";
    spit(records::dataname, old);
    auto f = open();
    ASSERT_TRUE(f);
    EXPECT_EQ(slurp(records::dataname), old);
    EXPECT_EQ(scan(*f).size(), 3u);
    f.reset();
    EXPECT_EQ(slurp(records::dataname), old);
}

// Whole records are visited, the partial block never; an append goes over the
// partial block, so the records stay 48-byte aligned.
TEST_F(Records, TrailingPartialBlockIsNoRecord) {
    // 1 and 47 are the fewest and the most bytes that can trail without making a record, and 0
    // whole records puts the partial block at the very start of the file.
    struct {
        int whole;
        std::size_t partial;
    } cases[] = {{0, 1}, {0, 47}, {2, 1}, {2, 20}, {2, 47}, {3000, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE("whole " + std::to_string(c.whole) + ", partial " + std::to_string(c.partial));
        auto recs = many(c.whole);
        // With 2 whole records and 20 loose bytes the file is 116 bytes long. The append goes in
        // at 96 and ends at 144, and since a partial block is at most 47 bytes, one record always
        // covers it. The filler is not zero, so a byte of it left over would show.
        spit(records::dataname, bytes(recs) + std::string(c.partial, '\x7f'));
        auto f = open();
        ASSERT_TRUE(f);
        EXPECT_EQ(hex(bytes(scan(*f))), hex(bytes(recs)));

        employee added = record("Added", 7, 7.5f);
        ASSERT_FALSE(f->append(added));
        recs.push_back(added);
        EXPECT_EQ(slurp(records::dataname), bytes(recs));
        EXPECT_EQ(hex(bytes(scan(*f))), hex(bytes(recs)));
    }
}

TEST_F(Records, NameOf39BytesReadsBackWhole) {
    // 39 is the longest name that leaves room for a zero byte in the field of 40. The first letter
    // differs from the rest, so a name read one byte off would not compare equal.
    std::string name(39, 'n');
    name[0] = 'N';
    auto f = open();
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->append(record(name, 1, 2.0f)));
    auto got = scan(*f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(records::nameof(got[0]), name);
    EXPECT_EQ(got[0].name[39], '\0');
    EXPECT_TRUE(records::named(got[0], name));
}

TEST_F(Records, NameWithoutZeroByteIsItsFortyBytes) {
    // No zero byte ends this name, and the byte after the field is the 1 of the next member.
    // Reading on to the first zero would give 41 characters, so nameof has to stop at the field's
    // end.
    employee e = record(std::string(40, 'Z'), 1, 1.0f);
    EXPECT_EQ(records::nameof(e), std::string(40, 'Z'));
    EXPECT_FALSE(records::named(e, std::string(39, 'Z')));
}

TEST_F(Records, NamesMatchWholeAndCaseSensitive) {
    employee ann = record("Ann", 1, 1.0f);
    std::memcpy(ann.name + 4, "junk", 4);  // bytes after the zero carry no meaning
    // "An" and "Ann2" catch a comparison that stops at the shorter of the two names, and "" one
    // that looks only at as many bytes as were typed. "Ann junk" must not match through the bytes
    // behind the zero.
    struct {
        const char* typed;
        bool match;
    } cases[] = {{"Ann", true}, {"ann", false}, {"An", false}, {"Ann2", false},
                 {"ANN", false}, {"", false},    {"Ann junk", false}};
    for (const auto& c : cases) EXPECT_EQ(records::named(ann, c.typed), c.match) << c.typed;
}

TEST_F(Records, NegativeValuesRoundTrip) {
    // These are values that a detour through text or arithmetic could change: the lowest int has
    // no positive counterpart, -0.0f differs from zero only in its sign bit, and -FLT_TRUE_MIN is
    // subnormal and would be lost if flushed to zero.
    std::vector<employee> recs = {
        record("a", -1, -0.01f),
        record("b", INT32_MIN, -FLT_MAX),
        record("c", -30, -0.0f),
        record("d", -100000, -INFINITY),
        record("e", -7, -FLT_TRUE_MIN),
    };
    auto f = open();
    ASSERT_TRUE(f);
    for (const auto& e : recs) ASSERT_FALSE(f->append(e));
    EXPECT_EQ(hex(bytes(scan(*f))), hex(bytes(recs)));
}

// The record last read is replaced, in place, and the scan goes on after it;
// the scan reads ahead in batches, so the cases cross a batch's edge too.
TEST_F(Records, OverwriteReplacesTheRecordLastRead) {
    // 2730 records take 131040 bytes, the most whole ones that fit in 128 KiB, so indices 2729 and
    // 2730 lie on either side of that point. The other cases take the first, a middle and the last
    // record.
    struct {
        int count;
        int index;
    } cases[] = {{1, 0}, {3, 0}, {3, 1}, {3, 2}, {6000, 2729}, {6000, 2730}, {6000, 5999}};
    for (const auto& c : cases) {
        SCOPED_TRACE("record " + std::to_string(c.index) + " of " + std::to_string(c.count));
        auto recs = many(c.count);
        employee e;
        // readto leaves the handle just after the record at index, with that record in e; this is
        // the one that overwrite must hit.
        auto f = readto(recs, static_cast<std::size_t>(c.index), &e);
        ASSERT_TRUE(f);
        EXPECT_EQ(text(e), text(recs[static_cast<std::size_t>(c.index)]));

        employee repl = record("Replaced", -9, 99.5f);
        // Starts out true, so the check below shows that overwrite clears it itself.
        bool changed = true;
        ASSERT_FALSE(f->overwrite(repl, changed));
        EXPECT_FALSE(changed);
        // Reading on to the end shows that the overwrite neither moved the scan's position nor
        // disturbed the records still to come: none is skipped and none is seen twice.
        for (int i = c.index + 1; i < c.count; ++i) {
            ASSERT_TRUE(f->next(e));
            ASSERT_EQ(text(e), text(recs[static_cast<std::size_t>(i)]));
        }
        EXPECT_FALSE(f->next(e));

        recs[static_cast<std::size_t>(c.index)] = repl;
        EXPECT_EQ(slurp(records::dataname), bytes(recs));
    }
}

TEST_F(Records, OverwriteBeforeAnyReadFails) {
    spit(records::dataname, bytes(many(2)));
    auto f = open();
    ASSERT_TRUE(f);
    // After a rewind no record has been read, so overwrite has no target. It must return an error,
    // not fall back on the first record.
    f->rewind();
    bool changed = false;
    EXPECT_TRUE(f->overwrite(record("x", 1, 1.0f), changed));
    EXPECT_EQ(slurp(records::dataname), bytes(many(2)));
}


TEST_F(Replacement, KeepsOnlyWhatWasPutAndTheHandleGoesOn) {
    auto recs = many(4);
    spit(records::dataname, bytes(recs) + "partial");
    auto f = open();
    ASSERT_TRUE(f);
    std::vector<employee> keep = {recs[1], recs[3]};
    rewriteok(*f, keep);
    EXPECT_EQ(slurp(records::dataname), bytes(keep));
    EXPECT_FALSE(fs::exists(records::tempname));

    // The handle is now on the new file, for scans, overwrites and appends.
    EXPECT_EQ(hex(bytes(scan(*f))), hex(bytes(keep)));
    employee e;
    f->rewind();
    ASSERT_TRUE(f->next(e));
    // The record just read is the first of the new file, so the overwrite must land at offset 0
    // there, not where recs[1] lay in the old file.
    keep[0] = record("Changed", 5, 5.0f);
    bool changed = true;
    ASSERT_FALSE(f->overwrite(keep[0], changed));
    EXPECT_FALSE(changed);
    keep.push_back(record("Appended", 6, 6.0f));
    ASSERT_FALSE(f->append(keep.back()));
    EXPECT_EQ(slurp(records::dataname), bytes(keep));
    // The size must follow the replacement as well as the append: two kept records and one added
    // make 144 bytes.
    EXPECT_EQ(f->size(), static_cast<std::int64_t>(bytes(keep).size()));
}

TEST_F(Replacement, KeepsEveryRecordOfALargeFile) {
    auto recs = many(6000);
    spit(records::dataname, bytes(recs));
    auto f = open();
    ASSERT_TRUE(f);
    // Without the first record, each of the 5999 others belongs 48 bytes earlier than before, so a
    // block left at its old offset would show.
    std::vector<employee> keep(recs.begin() + 1, recs.end());
    rewriteok(*f, keep);
    EXPECT_EQ(slurp(records::dataname), bytes(keep));
}

TEST_F(Replacement, NothingPutLeavesAnEmptyFile) {
    spit(records::dataname, bytes(many(3)));
    auto f = open();
    ASSERT_TRUE(f);
    // A rewrite with no put still goes through to the rename, and leaves EMP.DAT present with no
    // bytes instead of missing.
    rewriteok(*f, {});
    EXPECT_EQ(fs::file_size(records::dataname), 0u);
    EXPECT_TRUE(scan(*f).empty());
}

TEST_F(Replacement, LeftoverTempFileIsReplaced) {
    // The leftover is longer than the 96 bytes written next, so if it were reused without being
    // cut, 404 old bytes would trail the two records.
    spit(records::tempname, std::string(500, 'j'));
    spit(records::dataname, bytes(many(3)));
    auto f = open();
    ASSERT_TRUE(f);
    rewriteok(*f, many(2));
    EXPECT_EQ(slurp(records::dataname), bytes(many(2)));
    EXPECT_FALSE(fs::exists(records::tempname));
}

TEST_F(Replacement, AbandonedRewriteChangesNothing) {
    std::string old = bytes(many(3));
    spit(records::dataname, old);
    auto f = open();
    ASSERT_TRUE(f);
    {
        // The rewrite is never finished: r goes out of scope at the closing brace, and its
        // destructor has to remove Temp.dat. The check inside the block proves that the file was
        // there to remove.
        records::replacement r;
        ASSERT_FALSE(r.begin(*f));
        ASSERT_FALSE(r.put(record("new", 1, 1.0f)));
        EXPECT_TRUE(fs::exists(records::tempname));
    }
    EXPECT_FALSE(fs::exists(records::tempname));
    EXPECT_EQ(slurp(records::dataname), old);
    EXPECT_EQ(hex(bytes(scan(*f))), hex(old));
}

// ---- failures -------------------------------------------------------------
//
// Each case fails the n-th I/O call of one operation for n = 1, 2, ... until
// the operation gets through.

// The call, the file it was on by the name it has here, and why.
void expectmessage(const records::error& e) {
    EXPECT_EQ(e.code, files::ioerror);
    const std::string t = e.text(), why = ": " + files::text(files::ioerror);
    EXPECT_TRUE(t.ends_with(why)) << t;
    // If the text is shorter than the expected ending, the subtraction wraps to a huge count,
    // which substr cuts to the string's length. The check above has then failed already, and this
    // line does not throw.
    const std::string call = t.substr(0, t.size() - why.size());
    EXPECT_TRUE(call.ends_with(" EMP.DAT") || call.ends_with(" Temp.dat") || call.ends_with(" directory"))
        << t;
}

TEST_F(Records, FailedAppendLeavesTheFileAsItWas) {
    std::string old = bytes(many(2)) + "part";
    spit(records::dataname, old);
    auto f = open();
    ASSERT_TRUE(f);
    employee added = record("Added", 1, 1.0f);
    long n = 1;
    // One handle serves all rounds, so each failed append must also leave it fit for the next. The
    // file starts at 100 bytes; a write at 96 goes over "part", which has to be back after a
    // failure.
    for (;; ++n) {
        // The cap ends the test if the operation never gets through, where the loop would
        // otherwise run forever.
        ASSERT_LT(n, 20);
        records::faults::arm(n);
        records::error e = f->append(added);
        records::faults::arm(0);
        if (!e) break;
        SCOPED_TRACE(n);
        expectmessage(e);
        EXPECT_EQ(hex(slurp(records::dataname)), hex(old));
    }
    // The loop ends at the first n beyond the calls that append makes. Ending at 1 would mean that
    // no call was ever failed and nothing above was tested.
    EXPECT_GT(n, 1);
    EXPECT_EQ(slurp(records::dataname), bytes(many(2)) + bytes(added));
}

TEST_F(Records, FailedOverwriteLeavesTheFileAsItWas) {
    auto f = readto(many(3), 1);
    ASSERT_TRUE(f);
    employee repl = record("Replaced", 1, 1.0f);
    long n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 20);
        records::faults::arm(n);
        bool changed = false;
        records::datafile::stage got;
        // The handle stays on record 1 after a failure, so each round overwrites the same record
        // without reading again.
        records::error err = f->overwrite(repl, changed, got);
        EXPECT_FALSE(changed);
        records::faults::arm(0);
        if (!err) break;
        SCOPED_TRACE(n);
        expectmessage(err);
        // Only the sync that follows the write in place leaves the new
        // record, and says so.
        EXPECT_NE(got, records::datafile::stage::pending);
        auto now = many(3);
        if (got == records::datafile::stage::unsynced) now[1] = repl;
        EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(now)));
    }
    EXPECT_GT(n, 1);
    auto recs = many(3);
    recs[1] = repl;
    EXPECT_EQ(slurp(records::dataname), bytes(recs));
}

// Until the rename, a failure leaves EMP.DAT, and the handle on it, as they
// were; after it, the new file is in place and the error says so.
TEST_F(Replacement, FailedRewriteLeavesTheFileAsItWas) {
    auto recs = many(4);
    std::string old = bytes(recs);
    std::vector<employee> keep = {recs[0], recs[2]};
    long n = 1;
    bool seen_done = false, seen_undone = false;
    for (;; ++n) {
        ASSERT_LT(n, 40);
        SCOPED_TRACE(n);
        // File and handle are made afresh in each round, because a round may have replaced EMP.DAT
        // or added a record to it.
        spit(records::dataname, old);
        auto f = open();
        ASSERT_TRUE(f);
        bool done = false;
        records::faults::arm(n);
        records::error e = rewrite(*f, keep, done);
        records::faults::arm(0);
        if (!e) break;
        expectmessage(e);
        // symlink_status looks at the name itself, so even a dangling link called Temp.dat would
        // count as left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(records::tempname)));
        if (done) {
            seen_done = true;
            EXPECT_EQ(slurp(records::dataname), bytes(keep));
            EXPECT_EQ(hex(bytes(scan(*f))), hex(bytes(keep)));
        } else {
            seen_undone = true;
            EXPECT_EQ(hex(slurp(records::dataname)), hex(old));
            EXPECT_EQ(hex(bytes(scan(*f))), hex(old));
            // A scan alone would not show that the handle can still write. This append must reach
            // EMP.DAT, making five records of the four.
            ASSERT_FALSE(f->append(recs[3]));
            EXPECT_EQ(slurp(records::dataname), old + bytes(recs[3]));
        }
    }
    // Both flags must be set, or the rounds failed calls on one side of the rename only and left
    // the other branch unchecked.
    EXPECT_TRUE(seen_done);
    EXPECT_TRUE(seen_undone);
    EXPECT_EQ(slurp(records::dataname), bytes(keep));
}

}  // namespace
