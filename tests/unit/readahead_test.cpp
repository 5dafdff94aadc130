// A scan whose lock was let go takes it again and checks the records it
// read ahead before it goes on: the last one, and the one before it, which
// tell a rewrite in place that moved records from a modify of the last one;
// a listing's threads hand the read-ahead buffer over with both.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records_fixture.hpp"

namespace {

using namespace records_fixture;

class Readahead : public Records {};

std::string recsof(const std::vector<employee>& v, std::size_t from, std::size_t to) {
    return bytes(std::vector<employee>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to)));
}

// A delete in place of the first record, then two adds, while a scan has
// let its lock go after its first block: the file is no shorter, but every
// record has moved; the scan ends saying so, or shows the old records or the
// new ones, never the first block of one and the rest of the other.
TEST_F(Readahead, MovedRecordsInAFileNoShorterAreTold) {
    auto old = many(6000);
    spit(records::dataname, bytes(old));
    fs::create_hard_link(records::dataname, "twin");
    auto f = open();
    ASSERT_TRUE(f);
    std::vector<employee> seen;
    employee e;
    f->rewind();
    while (seen.size() < records::datafile::scanrecs() && f->next(e)) seen.push_back(e);
    f->release();
    auto now = old;
    now.erase(now.begin());
    {
        records::error err;
        auto g = records::datafile::open("twin", err);
        ASSERT_TRUE(g) << err.text();
        std::size_t n = 0;
        bool done = false;
        ASSERT_FALSE(records::erase(*g, "r0", n, done));
        for (const char* name : {"a1", "a2"}) {
            ASSERT_FALSE(g->append(record(name, 1, 1)));
            now.push_back(record(name, 1, 1));
        }
        ASSERT_FALSE(g->close());
    }
    while (f->next(e)) seen.push_back(e);
    if (f->scanerror()) {
        EXPECT_NE(f->scanerror().text().find("rewritten by another program"), std::string::npos)
            << f->scanerror().text();
    } else {
        EXPECT_TRUE(bytes(seen) == bytes(old) || bytes(seen) == bytes(now))
            << seen.size() << " records, neither the old file nor the new";
    }
}

// The last record read ahead modified meanwhile, with the buffer handed over
// as a listing's threads do: the scan goes on, the rest as it is now.
TEST_F(Readahead, LastRecordModifiedAfterAHandOverGoesOn) {
    auto old = many(6000);
    spit(records::dataname, bytes(old));
    auto f = open();
    ASSERT_TRUE(f);
    const std::size_t block = records::datafile::scanrecs();
    f->rewind();
    auto run = f->steps();
    ASSERT_EQ(run.size(), block);
    std::string seen(reinterpret_cast<const char*>(run.data()), run.size() * records::recsize);
    auto other = pages::alloc<employee>(block);
    for (std::size_t i = 0; i < block; ++i) other[i] = record("other", 0, 0);
    auto back = f->trade(std::move(other));
    f->release();
    {
        records::error err;
        auto g = records::datafile::open(err);
        ASSERT_TRUE(g);
        bool found = false;
        ASSERT_FALSE(records::change(*g, "r" + std::to_string(block - 1), record("Zed", 9, 9), found));
        ASSERT_TRUE(found);
        ASSERT_FALSE(g->close());
    }
    for (auto r = f->steps(); !r.empty(); r = f->steps())
        seen.append(reinterpret_cast<const char*>(r.data()), r.size() * records::recsize);
    EXPECT_FALSE(f->scanerror()) << f->scanerror().text();
    EXPECT_EQ(seen.size(), old.size() * records::recsize);
    EXPECT_EQ(seen.substr(0, block * records::recsize), recsof(old, 0, block));
    EXPECT_EQ(seen.substr(block * records::recsize), recsof(old, block, old.size()));
}

}  // namespace
