// The data file's one handle: opening it, its locks and the check that it is
// the file at the name, its scan, and the writes made where records lie
// (append, Modify's overwrite). May not make or rename another file: that
// is the delete's replacement's (replacement.hpp), whose sweep() each
// exclusive lock it takes calls, for what a killed delete left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "employee.hpp"
#include "error.hpp"
#include "files.hpp"
#include "pages.hpp"

namespace records {

inline constexpr const char* dataname = "EMP.DAT";

class replacement;
struct tailstate;

// The one handle on EMP.DAT, with its scan position.
//
// Other processes may work on the same file at the same time. Each pass over
// it holds an advisory lock for its file work: a scan takes a shared one when
// it has to read and holds none, an append or overwrite an exclusive one, and
// a delete pass (replacement) the exclusive one from its scan to its rename.
// A lock is kept until release(): the end of the pass, or the console's wait
// for input or write to the screen, whichever comes first. Each time a lock
// is taken afresh, the handle is checked to be the file still at EMP.DAT; if
// another process has put a new file there (or removed it), the handle goes
// over to the file at the name, which is created as at start when missing.
// Then, before anything else, a rewrite in place that a crash cut short is
// finished (see replacement).
//
// Where a file that is open cannot be replaced (files::replaceheld is false),
// release() closes the handle as well, so that another process's delete can
// put its new file in place; what was written is synced first. The next
// pass opens EMP.DAT again, and when the file there is the one let go of (by
// files::identity), the scan goes on where it was, as with a handle kept.
//
// Its states, as the handle and the lock go (every other combination is a
// fault; check() asserts so at the end of each call that changes them, in a
// build without NDEBUG):
//
//   state    fd      held        current  idkept       moved on by
//   closed   none    none        false    either (1)   take() (reopens), close()
//   open     a file  none        false    false        take(), release(), close()
//   locked   a file  shared or   false    false        take(m, true), unlock(),
//                    exclusive                         release(), close()
//   current  a file  shared or   true     false        unlock(), release(), close(),
//                    exclusive                         adopt() (stays current)
//   handed   none    exclusive   either   false        adopt(), renamefailed()
//   over (2)
//
// (1) true where closehandle() knew the file it closed: reopen() then tells
// whether the file at the name is still that one. (2) Only in a delete
// pass's commit: the handle closed for the rename, the lock held is the
// replacement file's (handedover is set).
//
// Beside them: each data file whose held is not none counts once in the
// holders that hold back stops (locks.hpp); appendat (a known end for
// appends) and recordsend (the records' end, while this pass's own tail is
// past them) are kept only under the exclusive lock; gen counts the files fd
// has been on, and a scan goes on only while it is scangen, the gen of its
// first read; newscan (set by rewind(), cleared by the first read) means
// nothing is read ahead yet and that read takes a checked lock. The scan
// lock (scanheld) is held only on a file fd is open on (closing it lets go
// of it, so does letscan()), shared only while `steady` (a listing's span,
// scanhold), exclusive only by a rewrite in place, and then counted once in
// the holders.
class datafile {
public:
    // Opens EMP.DAT for update, creating it empty when it is missing (unless
    // `make` is false: a pass that only reads then fails, told as the path
    // and "No such file or directory"). An existing file is never
    // truncated. With a path, the data file is the one there instead:
    // everything said here of EMP.DAT holds for it.
    static std::unique_ptr<datafile> open(error& err) { return open(dataname, err); }
    static std::unique_ptr<datafile> open(const std::string& path, error& err, bool make = true);
    ~datafile();
    datafile(const datafile&) = delete;
    datafile& operator=(const datafile&) = delete;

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

    // Lets go of the lock, if one is held, and where files::replaceheld is
    // false, of the handle. Safe to call at any time.
    void release();

    // Puts what has been written on disk; without a write since the last
    // sync there is nothing to put, and no call is made. A failed sync counts
    // as a sync: its failure is reported once, here, also that of the sync
    // (or the close) made when release() closed the handle; what is there to sync is synced
    // all the same, and the first failure is the one reported. Records appended to a file
    // that was empty (as one that start-up created is) last only once the
    // directory holds its name, so the first such sync syncs the directory
    // too.
    error sync();
    error close();  // the handle is gone afterwards, whatever the result

    std::int64_t size() const;  // bytes, -1 when unknown
    const std::string& name() const { return path; }

private:
    friend class replacement;
    friend class scanhold;
    enum class lockmode { none, shared, exclusive };

    // A delete pass's new contents are the file's: with h, the pass's
    // replacement file, now at the name, becomes the handle (the old one is
    // closed) and the name is synced next; with files::none, fd's own file
    // was rewritten in place. synced: the new contents are on disk. Under
    // the exclusive lock, which stays held and current.
    void adopt(files::handle h, bool synced);
    // The handle goes before a rename, where an open file cannot be
    // replaced: the lock held is the replacement file's from here on.
    void handover();
    // The rename after handover() failed: the lock went with the
    // replacement file. refused: because EMP.DAT is held open, so the next
    // commit rewrites in place.
    void renamefailed(bool refused);
    // A rewrite in place begins: a refused rename is no more to remember.
    void forgetrefusal() { heldopen = false; }
    // Asserts the states above; nothing in a build with NDEBUG.
    void check() const;
    struct checking {  // check() once the call it is made in returns
        const datafile& f;
        ~checking() { f.check(); }
    };

    datafile(files::handle h, std::string path);
    void drop();
    bool refill();
    error relock();    // refill()'s lock, and the check that the scan may go on
    error takescan();  // relock()'s for a listing's first read: the scan lock too
    // The scan lock, exclusive, for a rewrite in place under the exclusive
    // lock. Where listings hold it, the exclusive lock is let go, they are
    // waited for, and `waited` says that the pass must be made afresh.
    error holdscanners(bool& waited);
    void letscan();    // lets go of the scan lock, if it is held
    void scangone();   // the scan lock is gone (let go, or its handle closed)
    // Takes lock m, or keeps the one held when it is as strong and, if check
    // is set, was checked. With check, the lock-then-check loop.
    error take(lockmode m, bool check);
    error lockfile(lockmode m);          // take()'s lock on the handle as it is
    error finishcut(bool& again);        // take()'s resume() of a pass cut short
    error goover(lockmode m);            // take()'s move to the file at the name
    // fd on the file at EMP.DAT again, after closehandle(), for lock m.
    error reopen(lockmode m);
    // For update, or reading only; for lock m (see openfor()).
    int openat(const char* name, files::handle& h, lockmode m);
    // make: created when missing (else missing() is the code).
    static int openfor(const char* name, bool shared, files::handle& h, bool& reading, bool make = true);
    error unmoved();   // the scan's records are where they were read
    // overwrite()'s search for the record it read, and its write over it.
    error findagain(const employee& found, std::uint64_t was, std::int64_t& where, employee*& copy);
    error writeover(const employee& e, const employee& found, std::int64_t where, std::int64_t end,
                    stage& reached);
    void unlock();     // lets go of the lock only
    // Syncs what was written and closes fd, keeping what tells its file.
    // Unless `must`, a file that cannot be told is kept open instead.
    void closehandle(bool must);
    void lockgone();   // the lock is gone (let go, or its handle closed)
    void restart();    // a new file behind fd: no scan, no known end
    void clearscan();
    // Modify's tail for e over `was` at `where`, on disk; end is where the
    // records end, to cut back to.
    error tailfor(std::int64_t where, const employee& was, const employee& e, std::int64_t& end);
    // Finishes a pass that was cut short, if its tail is past the records.
    // Needs the exclusive lock: under a shared one, `upgrade` is set instead
    // when there is one to finish.
    error resume(bool& upgrade);
    void leftover();   // resume() at start, where there is a tail
    // readtail() of fd; a tail that cannot be right is told, once for the
    // handle.
    error tailnow(tailstate& s);

    std::string path;                // where the data file is: EMP.DAT unless told
    files::handle fd = files::none;
    pages::buffer<employee> buf;     // whole records read ahead by the scan
    std::size_t have = 0, at = 0;    // records in buf, records taken
    std::int64_t bufpos = 0;         // file offset of buf[0]
    std::int64_t readsize = -1;      // the file's size when buf was read; -1: not known
    std::int64_t last = -1;          // offset of the record next() returned
    bool ended = false;
    std::size_t tailbytes = 0;       // bytes after the last whole record
    bool newscan = false;            // rewound: the next read takes a checked lock
    error scanerr;
    std::int64_t appendat = -1;      // where the next append goes; -1: look
    std::int64_t recordsend = -1;    // the records' end, this pass's tail past it; -1: none
    // May only be read: the code that writing was refused with, else 0.
    // With a tail that another process left, the records as it left them,
    // old or new: they end at `shown` (-1: the file's end), and those from
    // `viewfrom` on (-1: none) are read at `viewat` on; viewsalt tells the
    // tail they are of.
    // With Modify's whole tail, its record is shown as the tail will leave
    // it: `patch` at `patchat` (-1: none).
    int readonly = 0;
    std::int64_t shown = -1, viewfrom = -1, viewat = 0, patchat = -1;
    employee patch{};
    std::uint64_t viewsalt = 0;
    bool dirty = false;              // written since the last sync
    bool owed = false;               // fd written through (or a pass's new file): its close is told
    bool dirunsynced = false;        // appended to when empty: its name may not be on disk
    lockmode held = lockmode::none;
    bool current = false;            // held since a check found fd at EMP.DAT
    std::uint64_t gen = 0;           // counts the files fd has been on
    std::uint64_t scangen = 0;       // gen when the scan's first read was made
    bool idkept = false;             // fd closed by closehandle(), which kept its file's keptid
    files::fileid keptid;
    error pending;                   // closehandle()'s sync or close failed; told by sync()
    bool heldopen = false;           // a replace was refused: rewrite in place
    bool handedover = false;         // handover(): fd closed, the lock still counted
    bool readhandle = false;         // fd may only read: another program shares no writing
    lockmode scanheld = lockmode::none;  // the scan lock on fd (files::scanlock)
    bool steady = false;             // a listing's span: its first read takes the scan lock
    files::stamp readstamp;          // fd's file when buf was read; size -1: not known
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
    scanhold(datafile& f, bool listing) : f(f) { f.steady = listing; }
    ~scanhold() {
        f.steady = false;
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
