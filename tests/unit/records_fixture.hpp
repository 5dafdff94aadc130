// Fixtures of the records layer's tests: a fresh directory, a data file read
// up to a record, and a delete pass's rewrite run through the real
// replacement file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "empdat.hpp"
#include "faults.hpp"
#include "records.hpp"
#include "tempdir.hpp"

namespace records_fixture {

namespace fs = std::filesystem;
using records::employee;
using testing_support::typed::bytes;
using testing_support::hex;
using testing_support::typed::record;
using testing_support::slurp;
using testing_support::spit;

class Records : public ::testing::Test {
protected:
    // What is told of tails that cannot be right; no pass of the program's
    // own, cut short anywhere, ever leaves one: a test that makes one says
    // how many times it is told (badtails).
    void SetUp() override {
        badtold.clear();
        records::onbadtail([this](const std::string& line) { badtold.push_back(line); });
    }
    // Whatever a test armed or laid over the file calls ends with it.
    void TearDown() override {
        records::faults::arm(0);
        records::faults::layer(nullptr);
        records::onbadtail(nullptr);
        EXPECT_EQ(badtold.size(), badtails) << (badtold.empty() ? "" : badtold.back());
    }

    std::vector<std::string> badtold;
    std::size_t badtails = 0;

    static std::unique_ptr<records::datafile> open() {
        records::error err;
        auto f = records::datafile::open(err);
        EXPECT_FALSE(err) << err.text();
        return f;
    }

    // EMP.DAT written as recs, opened, and read up to its record n (from 0),
    // which is then the record an overwrite replaces, and is kept in last;
    // null, with a failure added, where the open or a read fails.
    static std::unique_ptr<records::datafile> readto(const std::vector<employee>& recs, std::size_t n,
                                                     employee* last = nullptr) {
        spit(records::dataname, bytes(recs));
        auto f = open();
        if (!f) return f;
        employee e;
        f->rewind();
        for (std::size_t i = 0; i <= n; ++i)
            if (!f->next(e)) {
                ADD_FAILURE() << "record " << i << " of " << recs.size() << " not read";
                return nullptr;
            }
        if (last) *last = e;
        return f;
    }

    static std::vector<employee> scan(records::datafile& f) {
        std::vector<employee> v;
        employee e;
        f.rewind();
        while (f.next(e)) v.push_back(e);
        EXPECT_FALSE(f.scanerror()) << f.scanerror().text();
        return v;
    }

    // count records, each with its own name and age
    static std::vector<employee> many(int count, const char* stem = "r") {
        std::vector<employee> v;
        for (int i = 0; i < count; ++i)
            v.push_back(record(stem + std::to_string(i), i, static_cast<float>(i) / 4));
        return v;
    }

    testing_support::tempdir dir;
};

// ---- replacement ----------------------------------------------------------

class Replacement : public Records {
protected:
    // Runs a whole delete pass's rewrite of f, keeping what keep says.
    static records::error rewrite(records::datafile& f, const std::vector<employee>& keep,
                                  bool& done) {
        done = false;
        records::replacement r;
        if (records::error e = r.begin(f)) return e;
        for (const auto& e : keep)
            if (records::error err = r.put(e)) return err;
        return r.commit(f, done);
    }

    static void rewriteok(records::datafile& f, const std::vector<employee>& keep) {
        bool done;
        records::error e = rewrite(f, keep, done);
        ASSERT_FALSE(e) << e.text();
        EXPECT_TRUE(done);
    }
};

}  // namespace records_fixture
