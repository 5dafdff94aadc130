// Every way a listing's text is made (plain, the vector way where the CPU has
// one, spread over threads) gives the bytes of printf's "%s %d %.2f", and a
// write that fails anywhere ends the listing there.
#include "lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "empdat.hpp"
#include "escapes.hpp"
#include "formats.hpp"
#include "masking.hpp"
#include "seed.hpp"
#include "tempdir.hpp"

namespace {

using records::employee;
using testing_support::typed::bytes;

employee bitsrecord(std::string_view name, std::int32_t age, std::uint32_t bits) {
    employee e{};
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    e.age = age;
    std::memcpy(&e.bs, &bits, sizeof bits);
    return e;
}

std::uint32_t bitsof(float f) { return std::bit_cast<std::uint32_t>(f); }

// printf's line, the name masked as every listing masks it. A NaN is
// written with its sign, as the POSIX C library writes it on every build
// (the Windows one leaves the sign off).
std::string reference(const std::vector<employee>& v, lines::breaks b) {
    std::string s;
    for (const employee& r : v) {
        std::string_view name = records::nameof(r);
        std::string masked(name.size() * 3 + 1, '\0');
        masked.resize(static_cast<std::size_t>(masking::mask(masked.data(), name) - masked.data()));
        char tail[512];
        int n = std::isnan(r.bs) ? std::snprintf(tail, sizeof tail, " %d %snan", r.age, std::signbit(r.bs) ? "-" : "")
                                 : std::snprintf(tail, sizeof tail, " %d %.2f", r.age, static_cast<double>(r.bs));
        if (b == lines::breaks::before) s += '\n';
        s += masked;
        s.append(tail, static_cast<std::size_t>(n));
        if (b == lines::breaks::after) s += '\n';
    }
    return s;
}

// Salaries where rounding to cents is close (halves and their neighbours),
// the edges of the short ways, and what is no number; names of every kind.
std::vector<employee> awkward() {
    std::vector<float> fs = {0.0f, 0.005f, 0.015f, 0.025f, 0.125f, 0.375f, 0.625f, 2.675f, 1.005f,
                             0.5f, 1.5f, 2.5f, 99.995f, 1e-30f, 1e7f, 16777216.0f, 16777217.0f,
                             1e14f, 1e15f, 1e16f, 3.4e38f, 0.045f, 1234.565f, 999999.99f};
    std::vector<std::uint32_t> bits = {0x00000001, 0x007fffff, 0x00800000, 0x7f7fffff, 0x7f800000,
                                       0x7f800001, 0x7fc00000, 0x7fffffff, 0x4b800000, 0x4b7fffff,
                                       0x56b5e620, 0x56b5e621, 0x5a0e1bca, 0x5a0e1bc9};
    for (float f : fs) {
        bits.push_back(bitsof(f));
        bits.push_back(bitsof(std::nextafter(f, 0.0f)));
        bits.push_back(bitsof(std::nextafter(f, 1e38f)));
    }
    // x.xx5 exactly: halves of a cent, which round to even
    for (int k = 1; k < 4000; k += 2) bits.push_back(bitsof(static_cast<float>(k) / 200.0f));
    for (std::uint32_t b = 0x4b000000; b < 0x4b000040; ++b) bits.push_back(b);
    std::size_t n = bits.size();
    for (std::size_t i = 0; i < n; ++i) bits.push_back(bits[i] | 0x80000000);  // each negative too
    const std::string_view names[] = {
        "Ann", "", "Bob-Smith", "12345678", "1234567", "123456789",
        "\x01\x1b[31m", "tab\there", "\xc3\xa9t\xc3\xa9", "\xff\xfe", "del\x7f",
        "0123456789012345678901234567890123456789", "\xe2\x82\xac\xe2\x82", "Zoe"};
    std::vector<employee> v;
    const std::int32_t ages[] = {0, 9, 10, 99, 100, -1, -100, 2147483647, -2147483647 - 1, 42};
    for (std::size_t i = 0; i < bits.size(); ++i)
        v.push_back(bitsrecord(names[i % std::size(names)], ages[i % std::size(ages)], bits[i]));
    return v;
}

// Random bit patterns for every field, names of random lengths and bytes.
std::vector<employee> random(std::uint64_t seed, std::size_t n) {
    std::mt19937_64 gen(seed);
    std::vector<employee> v(n);
    for (employee& e : v) {
        std::uint64_t w = gen();
        std::size_t len = w % 41;
        for (std::size_t i = 0; i < sizeof e.name; ++i)
            e.name[i] = i < len ? static_cast<char>(gen() % (w & 64 ? 256 : 26) + (w & 64 ? 0 : 'a')) : 0;
        if (w & 128) std::memset(e.name + len, 'x', sizeof e.name - len);  // no zero byte at all
        e.age = static_cast<std::int32_t>(gen());
        std::uint32_t b = static_cast<std::uint32_t>(gen());
        // half of them salaries as most files hold them: cents, or few decimals
        if (w & 256) b = bitsof(static_cast<float>(static_cast<double>(gen() % 2000000000) / 100));
        std::memcpy(&e.bs, &b, sizeof b);
    }
    return v;
}

std::string made(const std::vector<employee>& v, lines::breaks b, lines::centsway way) {
    std::string s(v.size() * lines::linemax, '\0');
    char* end = lines::text(s.data(), v.data(), v.size(), b, way);
    s.resize(static_cast<std::size_t>(end - s.data()));
    return s;
}

struct way {
    const char* name;
    lines::centsway f;
};

std::vector<way> ways() {
    std::vector<way> w = {{"plain", lines::plain}};
    if (lines::vector()) w.push_back({lines::vectorname(), lines::vector()});
    return w;
}

TEST(Lines, EveryWayWritesPrintfsBytes) {
    std::vector<std::pair<std::string, std::vector<employee>>> sets = {{"awkward", awkward()}};
    std::uint64_t seed = testing_support::seedfrom("EMP_LINES_SEED");
    sets.push_back({"random", random(seed, 200000)});
    if (!lines::vector()) std::cout << "no vector way on this CPU: the plain one alone\n";
    for (const auto& [what, v] : sets)
        for (way w : ways())
            for (lines::breaks b : {lines::breaks::before, lines::breaks::after}) {
                SCOPED_TRACE(std::string(what) + ", " + w.name);
                std::string want = reference(v, b), got = made(v, b, w.f);
                if (got == want) continue;
                std::size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
                std::size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
                from = from == std::string::npos ? 0 : from;
                ADD_FAILURE() << "first difference at byte " << at << ": want\n"
                              << want.substr(from, 80) << "\ngot\n" << got.substr(from, 80);
            }
}

// The vector way's cents are centsof()'s, word for word, which is what
// line() is given: from every place in a group of its lanes, and at every
// count short of a whole group, where the rest take the plain way.
TEST(Lines, VectorCentsAreCentsof) {
    if (!lines::vector()) GTEST_SKIP() << "no vector way on this CPU";
    std::vector<employee> v = awkward();
    std::vector<employee> r = random(testing_support::seedfrom("EMP_LINES_SEED"), 50000);
    v.insert(v.end(), r.begin(), r.end());
    for (std::size_t from = 0; from < 4; ++from) {
        SCOPED_TRACE("from " + std::to_string(from));
        std::size_t n = v.size() - from;
        std::vector<listing::cents> got(n);
        lines::vector()(v.data() + from, n, got.data());
        for (std::size_t i = 0; i < n; ++i) {
            listing::cents want = listing::centsof(v[from + i].bs);
            ASSERT_EQ(got[i].n, want.n) << i << " " << v[from + i].bs;
            if (want.n == 0) continue;
            ASSERT_EQ(got[i].d.lo, want.d.lo) << i << " " << v[from + i].bs;
            ASSERT_EQ(got[i].d.hi, want.d.hi) << i << " " << v[from + i].bs;
        }
    }
}

// A data file large enough for the listing to spread its work.
class Listed : public ::testing::Test {
protected:
    void SetUp() override {
        v = random(seed, 150000);
        std::vector<employee> a = awkward();
        v.insert(v.begin() + 70000, a.begin(), a.end());  // among the threads' slices
        testing_support::spit("EMP.DAT", bytes(v));
        records::error err;
        f = records::datafile::open(err);
        ASSERT_TRUE(f) << err.text();
    }

    testing_support::tempdir dir;
    std::uint64_t seed = testing_support::seedfrom("EMP_LINES_SEED");
    std::vector<employee> v;
    std::unique_ptr<records::datafile> f;
};

TEST_F(Listed, OnOneThreadOrManyTheBytesArePrintfsInFileOrder) {
    std::string want = reference(v, lines::breaks::after);
    for (unsigned threads : {1u, 2u, 3u, 4u})
    for (bool aside : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + (aside ? " threads, written aside" : " threads"));
        std::string got;
        std::size_t blocks = 0;
        bool ok = lines::list(*f, lines::textform(lines::breaks::after), [&](const char* p, std::size_t n) {
            got.append(p, n);
            ++blocks;
            return true;
        }, threads, aside);
        EXPECT_TRUE(ok);
        EXPECT_FALSE(f->scanerror());
        EXPECT_TRUE(got == want) << "the listing differs from printf's, " << got.size() << " bytes of "
                                 << want.size();
        EXPECT_GT(blocks, 10u);
    }
}

// What a listing hands over when its write number fail fails: the blocks
// before it, which must be want's start, and none after it.
std::string cutat(std::size_t fail, const std::function<bool(const lines::sink&)>& listing,
                  const std::string& want) {
    std::string got;
    std::size_t calls = 0;
    bool ok = listing([&](const char* p, std::size_t n) {
        if (calls++ == fail) return false;
        got.append(p, n);
        return true;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(calls, fail + 1) << "blocks handed over after the failed one";
    EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << "not the listing's start";
    return got;
}

// A block that cannot be written, whichever thread made it: the blocks
// before it are the listing's start, and nothing is handed over after it.
TEST_F(Listed, AFailedWriteInAnyBlockEndsTheListingThere) {
    std::string want = reference(v, lines::breaks::before);
    std::size_t total = 0;
    lines::list(*f, lines::breaks::before, [&](const char*, std::size_t) { return ++total, true; }, 4);
    ASSERT_GT(total, 40u);
    // the single thread's pieces, the first runs spread over the threads,
    // each thread's slice among them, and the last block
    std::vector<std::size_t> at = {0, 1, 2, total - 1};
    for (std::size_t k = 20; k < 44; ++k) at.push_back(k);
    for (bool aside : {false, true})
        for (std::size_t fail : at) {
            SCOPED_TRACE(std::to_string(fail) + (aside ? ", written aside" : ""));
            std::string got = cutat(fail, [&](const lines::sink& out) {
                return lines::list(*f, lines::textform(lines::breaks::before), out, 4, aside);
            }, want);
            EXPECT_TRUE(got.size() == want.size() || want[got.size()] == '\n') << "a line cut short";
        }
}

// The command line's rows of v, as the slow ways make them: the name
// through csvname() (CSV) or byte by byte (JSON), the salary as
// std::to_chars writes it; each JSON object after ",\n", as the listing's
// form makes them.
std::string rowsreference(const std::vector<employee>& v, bool json) {
    std::string s;
    char b[512];
    for (const employee& r : v) {
        std::string_view name = records::nameof(r);
        std::string salary;
        if (std::isfinite(r.bs)) {
            salary.assign(b, std::to_chars(b, b + sizeof b, r.bs).ptr);
        } else {
            salary = json ? "null" : std::string(b, formats::nonfinite(b, r.bs));
        }
        if (!json) {
            s.append(b, formats::csvname(b, name));
            s += "," + std::to_string(r.age) + "," + salary + "\r\n";
            continue;
        }
        char* e = escapes::carry(b, name, [](unsigned char c, char* to) {
            if (c == '"' || c == '\\') *to++ = '\\';
            if (c < 0x20 || c == 0x7f) return to + std::snprintf(to, 7, "\\u%04x", c);
            *to++ = static_cast<char>(c);
            return to;
        });
        s += ",\n{\"name\":\"" + std::string(b, e) + "\",\"age\":" + std::to_string(r.age) + ",\"salary\":" + salary + "}";
    }
    return s;
}

// Short names with a byte that CSV or JSON must take care of at each of
// their places, as the rows' quick look at a name's first word sees them.
std::vector<employee> careful() {
    std::vector<employee> v;
    for (char c : {',', '"', '\\', ' ', '\x7f', '\x01', '\xe9', 'x'})
        for (std::size_t len = 1; len <= 9; ++len)
            for (std::size_t at = 0; at < len; ++at) {
                std::string name(len, 'n');
                name[at] = c;
                v.push_back(bitsrecord(name, static_cast<std::int32_t>(len), bitsof(static_cast<float>(at) / 4)));
            }
    return v;
}

class Rows : public Listed {
protected:
    void SetUp() override {
        Listed::SetUp();
        std::vector<employee> c = careful();
        v.insert(v.begin() + 90000, c.begin(), c.end());
        testing_support::spit("EMP.DAT", bytes(v));
        records::error err;
        f = records::datafile::open(err);
        ASSERT_TRUE(f) << err.text();
    }
};

TEST_F(Rows, CsvAndJsonOnOneThreadOrManyAreTheRowsInFileOrder) {
    for (bool json : {false, true}) {
        std::string want = rowsreference(v, json);
        for (unsigned threads : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(json ? "json, " : "csv, ") + std::to_string(threads));
            std::string got;
            bool ok = lines::list(*f, json ? lines::jsonform() : lines::csvform(), [&](const char* p, std::size_t n) {
                got.append(p, n);
                return true;
            }, threads);
            EXPECT_TRUE(ok);
            EXPECT_FALSE(f->scanerror());
            if (got == want) continue;
            std::size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
            std::size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
            from = from == std::string::npos ? 0 : from;
            ADD_FAILURE() << "first difference at byte " << at << " of " << want.size() << ": want\n"
                          << want.substr(from, 80) << "\ngot\n" << got.substr(from, 80);
        }
    }
}

// As with the text, a block of rows that cannot be written ends the
// listing there, whichever thread made it, or on one thread, whichever of
// its writes of several runs' rows it was.
TEST_F(Rows, AFailedWriteInAnyBlockOfRowsEndsTheListingThere) {
    for (bool json : {false, true})
        for (unsigned threads : {1u, 4u}) {
            lines::form form = json ? lines::jsonform() : lines::csvform();
            std::string want = rowsreference(v, json);
            std::size_t total = 0;
            lines::list(*f, form, [&](const char*, std::size_t) { return ++total, true; }, threads);
            ASSERT_GT(total, 20u);
            for (std::size_t fail : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{17},
                                     total / 2, total - 1}) {
                SCOPED_TRACE(std::string(json ? "json, " : "csv, ") + std::to_string(threads) +
                             " threads, write " + std::to_string(fail));
                std::string got = cutat(fail, [&](const lines::sink& out) {
                    return lines::list(*f, form, out, threads);
                }, want);
                std::string_view end = json ? "}" : "\r\n";
                EXPECT_TRUE(got.empty() || got.ends_with(end)) << "a row cut short";
            }
        }
}

// The whole listing of f on threads, collected.
std::string listed(records::datafile& f, const lines::form& form, unsigned threads, bool& ok, bool aside = false) {
    std::string got;
    ok = lines::list(f, form, [&](const char* p, std::size_t n) {
        got.append(p, n);
        return true;
    }, threads, aside);
    return got;
}

// The hook before a thread's start, put back as it was at the end of a test.
struct starts {
    explicit starts(std::function<void()> f) { lines::onstart(std::move(f)); }
    ~starts() { lines::onstart(nullptr); }
};

// Threads the system will not give (a limit on a user's processes), the
// first or a later one: the listing goes on with those it has, or alone,
// and its text is the same.
TEST_F(Listed, ThreadsThatCannotBeStartedLeaveTheListingWhole) {
    std::string want = reference(v, lines::breaks::after);
    for (int given : {0, 1, 2}) {
        SCOPED_TRACE(given);
        int n = 0;
        starts refused([&] {
            if (n++ >= given) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        bool ok = false;
        std::string got = listed(*f, lines::textform(lines::breaks::after), 4, ok, true);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
        EXPECT_EQ(n, given + 1) << "threads asked for after the system refused one";
    }
}

// Memory that runs out on a thread that makes text: the reader makes that
// run's text itself, and the listing is whole; where it runs out on the
// reader as well, the listing ends by bad_alloc (told by the caller), with
// only whole blocks of its start handed over, and no thread left behind.
TEST_F(Listed, MemoryRunningOutOnAThreadLosesNothing) {
    const lines::form text = lines::textform(lines::breaks::after);
    const std::thread::id reader = std::this_thread::get_id();
    std::string want = reference(v, lines::breaks::after);
    // every other run's text fails on a thread of the listing's, once
    std::atomic<int> calls{0};
    std::mutex m;
    std::set<const employee*> failed;
    lines::form starved{text.most, [&](char* p, const employee* r, std::size_t n) {
        if (std::this_thread::get_id() != reader && calls++ % 2 == 0) {
            std::lock_guard<std::mutex> l(m);
            if (failed.insert(r).second) throw std::bad_alloc();
            failed.erase(r);
        }
        return text.make(p, r, n);
    }};
    for (unsigned threads : {2u, 4u})
        for (bool aside : {false, true}) {
            bool ok = false;
            calls = 0;
            std::string got = listed(*f, starved, threads, ok, aside);
            EXPECT_TRUE(ok);
            EXPECT_GT(calls.load(), 4) << "no thread made text";
            EXPECT_TRUE(got == want) << threads << " threads" << (aside ? ", written aside: " : ": ") << got.size()
                                     << " bytes of " << want.size();
        }
    for (int after : {0, 3, 40})
    for (bool aside : {false, true}) {
        SCOPED_TRACE(std::to_string(after) + (aside ? ", written aside" : ""));
        std::atomic<int> made{0};
        lines::form gone{text.most, [&](char* p, const employee* r, std::size_t n) {
            if (made++ >= after) throw std::bad_alloc();
            return text.make(p, r, n);
        }};
        std::string got;
        EXPECT_THROW(lines::list(*f, gone, [&](const char* p, std::size_t n) {
            got.append(p, n);
            return true;
        }, 4, aside), std::bad_alloc);
        EXPECT_TRUE(want.compare(0, got.size(), got) == 0 && (got.empty() || got.back() == '\n'))
            << "not whole lines of the listing's start";
    }
}

// A file that another program makes grow past the size at which a listing
// takes more threads, while it lists on one: what the one thread made
// before them goes out first, and each record once, in file order.
TEST(Spread, AFileGrowingPastTheSpreadKeepsItsOrder) {
    testing_support::tempdir dir;
    std::vector<employee> v = random(testing_support::seedfrom("EMP_LINES_SEED"), 100000);
    for (std::size_t start : {50000u, 60000u, 61500u}) {
        for (unsigned threads : {2u, 4u}) {
            SCOPED_TRACE(std::to_string(start) + " records, " + std::to_string(threads) + " threads");
            std::vector<employee> first(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(start));
            testing_support::spit("EMP.DAT", bytes(first));
            bool grown = false;
            records::onscan([&](records::datafile&, std::int64_t at) {
                if (grown || at < static_cast<std::int64_t>(start / 2 * sizeof(employee))) return;
                grown = true;
                std::vector<employee> rest(v.begin() + static_cast<std::ptrdiff_t>(start), v.end());
                std::ofstream("EMP.DAT", std::ios::binary | std::ios::app) << bytes(rest);
            });
            records::error err;
            auto f = records::datafile::open(err);
            ASSERT_TRUE(f) << err.text();
            bool ok = false;
            std::string got = listed(*f, lines::textform(lines::breaks::after), threads, ok);
            records::onscan(nullptr);
            EXPECT_TRUE(grown);
            EXPECT_TRUE(ok);
            EXPECT_TRUE(got == reference(v, lines::breaks::after)) << got.size() << " bytes";
        }
    }
}

// Another program changes the last record a spread listing has read
// ahead while the listing holds no lock: a modify, which moves nothing, so
// the listing goes on, the run it had read shown as read; the two records
// that the check of a lock taken again compares go with the run's buffer to
// the ring and back.
TEST_F(Listed, AChangeToTheLastRecordReadAheadIsNoRewrite) {
    std::string want = reference(v, lines::breaks::after);
    for (unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        int changes = 0;
        records::onscan([&](records::datafile& d, std::int64_t at) {
            if (at < static_cast<std::int64_t>(80000 * sizeof(employee)) || changes++ > 8) return;
            d.release();
            employee e = bitsrecord("Changed", changes, bitsof(1.5f));
            std::fstream out("EMP.DAT", std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(at - static_cast<std::int64_t>(sizeof e));
            out.write(reinterpret_cast<const char*>(&e), sizeof e);
        });
        bool ok = false;
        std::string got = listed(*f, lines::textform(lines::breaks::after), threads, ok);
        records::onscan(nullptr);
        EXPECT_TRUE(ok);
        EXPECT_FALSE(f->scanerror()) << f->scanerror().text();
        EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
        testing_support::spit("EMP.DAT", bytes(v));
    }
}

}  // namespace
