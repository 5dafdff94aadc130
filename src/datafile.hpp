// The data file's one handle, as a pass uses it: opening it, the lock a
// pass takes with what a pass cut short left mended first (lock()), the
// scan (scan.cpp), and the writes made where records lie (append, Modify's
// overwrite). May not make or rename another file: that is the delete's
// replacement's (replacement.hpp), whose sweep() each exclusive lock it
// takes calls, for what a killed delete left. The file and its locks are
// datahandle.hpp's, the recovery tail tail.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "datahandle.hpp"
#include "employee.hpp"
#include "error.hpp"
#include "files.hpp"
#include "pages.hpp"
#include "tailkept.hpp"

namespace records {

inline constexpr const char* dataname = "EMP.DAT";

// The one handle on EMP.DAT, with its scan position.
//
// Each time a lock is taken afresh (datahandle.hpp), before anything else, a
// rewrite in place or a Modify that a crash cut short is finished, or cut
// off (tail.hpp): lock() is that step, which every pass takes. A handle that
// may only read shows such a tail as it stands (tailview).
//
// The scan's states, beside the handle's (check() asserts them too): gen
// counts the files fd has been on, and a scan goes on only while it is
// scangen, the gen of its first read; newscan (set by rewind(), cleared by
// the first read) means nothing is read ahead yet and that read takes a
// checked lock; at <= have; tailbytes only once the scan has ended.
class datafile final : public datahandle {
public:
    // Opens EMP.DAT for update, creating it empty when it is missing (unless
    // `make` is false: a pass that only reads then fails, told as the path
    // and "No such file or directory"). An existing file is never
    // truncated. With a path, the data file is the one there instead:
    // everything said here of EMP.DAT holds for it.
    static std::unique_ptr<datafile> open(error& err) { return open(dataname, err); }
    static std::unique_ptr<datafile> open(const std::string& path, error& err, bool make = true);

    // The lock m, checked, that a pass's file work begins with: where it is
    // taken afresh, what a pass cut short left is mended first (a step that
    // takes the exclusive lock for it, then m again), and under the
    // exclusive lock, what a killed delete left beside the file is swept.
    // Without it, a lock taken again mends nothing (refill()).
    error lock(lockmode m);
    // The handle's adopthandle() for a delete's replacement, its scan begun
    // again.
    void adopt(files::handle h, bool synced);

    // Scan: rewind, then next() until it is false. A read error, or a lock
    // that could not be taken, ends the scan like the end of the file does;
    // scanerror() tells them apart. The scan's first read takes a checked
    // lock, so it reads the file now at EMP.DAT. Should the lock be let go in
    // between, the later reads go on in the same file: once another process
    // has put a new one in its place, the old one changes no more. Where the
    // handle was closed too, and the file at the name is no longer the one
    // the scan began in, the scan ends there with an error that says so; and
    // so it does where another process has rewritten the same file in place
    // meanwhile, moving records the scan has read (see unmoved()).
    void rewind();
    bool next(employee& e);
    // The same, without the copy: the record in place in the read-ahead
    // buffer, valid until the next call; nullptr where next() is false.
    const employee* step() {
        if (at == have && !refill()) return nullptr;
        last = bufpos + static_cast<std::int64_t>(at * recsize);
        return &buf[at++];
    }
    // The same, a run at a time: every record read ahead and not yet taken,
    // in place, valid until the next call; empty where next() is false.
    std::span<const employee> steps() {
        if (at == have && !refill()) return {};
        std::span<const employee> run(&buf[at], have - at);
        at = have;
        last = bufpos + static_cast<std::int64_t>((at - 1) * recsize);
        return run;
    }
    // The records a scan reads at a time, the most a run from steps() holds.
    static std::size_t scanrecs();
    // Takes b, a buffer of scanrecs() records, for the scan to read on into,
    // and hands back the one the last run from steps() lies in, which stays
    // valid: a listing's other threads make that run's text while this one
    // reads the next. Only straight after steps(), with every record taken.
    pages::buffer<employee> trade(pages::buffer<employee> b);
    error scanerror() const { return scanerr; }
    // Where the scan is: the file offset of the record the last next() or
    // step() returned, or, once the scan has reached the end, that of the end
    // of the whole records.
    std::int64_t offset() const { return ended ? bufpos : last; }
    // The scan has ended at the end of the file on a record boundary: the
    // file is whole records, with no partial block after them.
    bool wholerecords() const { return ended && !scanerr && tailbytes == 0; }

    // Writes e after the last whole record. A trailing partial block is not a
    // record and is written over. On failure the file is cut back to the
    // records it had, so it always holds whole records. The end is found
    // under the lock, once for as long as the lock is held: a run of appends
    // in one lock finds it once.
    error append(const employee& e);

    // How far a failed overwrite got: nothing changed; the new record in
    // place but maybe not on disk; or the change left to the next pass (the
    // record is old, or part old and part new, and its tail is whole on
    // disk, so the next lock or start writes it again).
    enum class stage { none, unsynced, pending };

    // Writes e over the record that the last next() or step() returned, once
    // it is sure that record is still there as it was read: in place, or
    // where it is now when another process's delete pass has moved it (the
    // first record of those 48 bytes at or before its old place). When it is
    // not, changed is set and nothing is written. The new record goes to
    // the file's tail first and is synced there, then in place and synced, so
    // that a power cut never leaves it torn; the tail is then cut off. On
    // failure the stored record is put back as it was where it can be, and
    // `reached` says how far it got.
    error overwrite(const employee& e, bool& changed, stage& reached);
    error overwrite(const employee& e, bool& changed) {
        stage reached;
        return overwrite(e, changed, reached);
    }

    // Where an append would write: the end of the last whole record, found
    // under the exclusive lock, checked, as append() finds it.
    error wholeend(std::int64_t& n);

private:
    datafile(files::handle h, std::string path, int readonly, bool readhandle);
    void check() const;  // the handle's states and the scan's
    struct checking {    // check() once the call it is made in returns
        const datafile& f;
        ~checking() { f.check(); }
    };
    void newfile() override;  // a new file behind fd: no scan, no view

    // What a pass cut short left, if its tail is past the records, mended:
    // finished, or cut off. Needs the exclusive lock: under a shared one,
    // `upgrade` is set instead when there is one to mend. A handle that may
    // only read shows it instead.
    error mendtail(bool& upgrade);
    void leftover();   // at start, where there is a tail or an old release's leftover

    bool refill();
    error relock();    // refill()'s lock, and the check that the scan may go on
    error unmoved();   // the scan's records are where they were read
    void clearscan();
    // overwrite()'s search for the record it read, and its write over it.
    error findagain(const employee& found, std::uint64_t was, std::int64_t& where, employee*& copy);
    error writeover(const employee& e, const employee& found, std::int64_t where, std::int64_t end,
                    stage& reached);
    // readtail() of fd; a tail that cannot be right is told, once for the
    // handle.
    error tailnow(tailstate& s);

    // The scan.
    pages::buffer<employee> buf;     // whole records read ahead by the scan
    std::size_t have = 0, at = 0;    // records in buf, records taken
    std::int64_t bufpos = 0;         // file offset of buf[0]
    std::int64_t readsize = -1;      // the file's size when buf was read; -1: not known
    std::int64_t last = -1;          // offset of the record next() returned
    bool ended = false;
    std::size_t tailbytes = 0;       // bytes after the last whole record
    bool newscan = false;            // rewound: the next read takes a checked lock
    error scanerr;
    std::uint64_t scangen = 0;       // gen when the scan's first read was made
    files::stamp readstamp;          // fd's file when buf was read; size -1: not known
    tailview view;                   // where it may only read: another's tail as it stands
    bool badtold = false;            // a tail that cannot be right was told
};

// The span of one pass's file work: the lock the file holds when it ends is
// let go.
class pass {
public:
    explicit pass(datafile& f) : f(f) {}
    ~pass() { f.release(); }
    pass(const pass&) = delete;
    pass& operator=(const pass&) = delete;

private:
    datafile& f;
};

// A listing's span, from its first read to its end: besides the lock each
// read takes, it holds the data file's scan lock, shared, so that no rewrite
// in place moves the records under it (the rewrite waits for it, see
// replacement); a delete by rename, an add or a modify does not wait. Or, not
// a listing, a delete's or an import's span: the scan lock that its rewrite
// in place took, exclusive, is kept from round to round and let go at its
// end. A listing that never ends holds off every rewrite in place for as long.
class scanhold {
public:
    scanhold(datafile& f, bool listing) : f(f) { f.steadyscan(listing); }
    ~scanhold() {
        f.steadyscan(false);
        f.letscan();
        f.release();
    }
    scanhold(const scanhold&) = delete;
    scanhold& operator=(const scanhold&) = delete;

private:
    datafile& f;
};

// Told when a lock on the data file has been waited for a while (another
// program holds it): f(true) once in each such wait, and f(false) when the
// lock is taken after all. While a lock is waited for, none is held and a
// stop is not held back.
void onlockwait(std::function<void(bool waiting)> f);

// What every front end tells while such a wait goes on for the data file
// at path.
std::string inuse(const std::string& path);

// Told once for a data file handle that finds a tail that cannot be right
// past its records: f(line), the line to show. It is passed over and stops
// no pass. Nothing when unset.
void onbadtail(std::function<void(const std::string& line)> f);

// Told after each block a scan reads: f(file, bytes), bytes the offset it
// has read up to, for a meter of long passes. It runs inside the scan's
// read, under the scan's lock: it may let go of the lock (release()) only
// where the pass's own code lets it go between reads. Nothing when unset.
void onscan(std::function<void(datafile& f, std::int64_t bytes)> f);

}  // namespace records
