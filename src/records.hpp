// The employee record and every access to the data file.
//
// EMP.DAT is a bare run of 48-byte records with no header: record k starts at
// byte 48 * k, and a trailing partial block is not a record. Temp.dat has the
// same format and lives only while a delete pass builds a new EMP.DAT to put
// in its place by a rename.
//
// A pass that changes records where they lie (Modify's write in place; a
// delete or import that rewrites EMP.DAT in place because it has other names
// or an owner this process cannot give a new file, or because it is held
// open) first puts past the last whole record, in EMP.DAT itself, what the
// next pass needs to finish it or undo it: its tail. A head (one 48-byte
// block at the records' end, beginning with a zero byte, so that it is no
// record this program writes), then for a rewrite the new records, then a
// trailer, the file's last bytes (which pass, where the records end, what
// goes where, the record before and after for Modify, the pass's salt, a
// check). The tail is synced before any record is changed and cut off, the
// file synced, once the records are in place: a file at rest is its records
// and nothing else. Every pass that takes the lock looks at the end of the
// file and finishes (or cuts off) a tail it finds before it reads or writes
// anything else; a tail whose trailer a power cut tore is found by its head.
//
// Why in the data file: whatever opens EMP.DAT, by any name (another hard
// link in any directory, a symbolic link, -f or EMP_FILE, any spelling),
// as any user who may write it, finds the tail, since it is the file; no
// other file, directory, owner, mode or device number takes part, so
// nothing left beside the file can lock anybody out or be applied to a
// file it was not made for (a file with the same inode number after a power
// cut, a backup put in its place). The costs: while a pass runs, and after a
// crash until the next pass, another program that reads EMP.DAT as records
// sees the tail's blocks after the records (the head as a record with an
// empty name, for a rewrite the new records again); and a rewrite in place
// needs room for the new records from the first one that moves, as a
// Temp.dat would (the records before it are neither copied nor moved).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "files.hpp"
#include "namecut.hpp"
#include "pages.hpp"

namespace records {

struct employee {
    char name[40];      // one word of at most 39 bytes, then a zero byte
    std::int32_t age;
    float bs;           // basic salary
};

// The record is stored exactly as it lies in memory.
static_assert(sizeof(employee) == 48);
static_assert(offsetof(employee, name) == 0);
static_assert(offsetof(employee, age) == 40);
static_assert(offsetof(employee, bs) == 44);
static_assert(std::endian::native == std::endian::little, "the data file is little-endian");
static_assert(std::numeric_limits<float>::is_iec559);

inline constexpr std::size_t recsize = sizeof(employee);
inline constexpr std::size_t namemax = sizeof(employee::name) - 1;

inline constexpr const char* dataname = "EMP.DAT";
inline constexpr const char* tempname = "Temp.dat";
// Ends the name of the replacement file beside a file EMP.DAT links to.
inline constexpr const char* tempsuffix = ".Temp.dat";

// The top bit of each zero byte of w is set, and maybe that of a byte above
// a zero one, never of one below: the lowest flagged byte of
// (w - 0x01..01) & ~w & 0x80..80 is the first zero.
inline std::uint64_t zeros(std::uint64_t w) {
    return (w - 0x0101010101010101) & ~w & 0x8080808080808080;
}

// The stored name up to its zero byte; all 40 bytes when there is none.
// Listings take it of every record, so it looks eight bytes at a time.
inline std::string_view nameof(const employee& e) {
    for (std::size_t i = 0; i < sizeof e.name; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, e.name + i, sizeof w);
        if (std::uint64_t z = zeros(w))
            return {e.name, i + static_cast<std::size_t>(std::countr_zero(z) / 8)};
    }
    return {e.name, sizeof e.name};
}
static_assert(sizeof(employee::name) % 8 == 0);

// Whole names, byte for byte, case-sensitive: nameof(e) == name. A name of
// 40 bytes or more finds a stored one that fills all 40 bytes with its
// first 40, and the one the menu keeps of it (namecut.hpp), as before.
// Scans call it on every record, so the byte after the name's length, which
// rules out nearly every other name, is looked at first.
inline bool named(const employee& e, std::string_view name) {
    if (name.size() >= sizeof e.name) {
        if (std::memcmp(e.name, name.data(), sizeof e.name) == 0 && !std::memchr(e.name, 0, sizeof e.name))
            return true;
        name = name.substr(0, namecut::kept(name, namemax));
    }
    std::size_t n = name.size();
    if (n < sizeof e.name && e.name[n] != 0) return false;
    return std::memcmp(e.name, name.data(), n) == 0 && !std::memchr(e.name, 0, n);
}

// named(e, name) for a scan that asks it of every record: the first eight
// bytes of the stored name, with the zero that ends a shorter name, are
// compared in one go, which turns nearly every other record away.
class namematch {
public:
    explicit namematch(std::string_view name) : wanted(name) {
        // Of a long name, both names named() takes begin with its first 8.
        std::size_t n = name.size();
        std::size_t k = n < 8 ? n + 1 : 8;
        std::memcpy(&key, name.data(), n < 8 ? n : 8);
        mask = k == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * k)) - 1;
    }
    bool operator()(const employee& e) const {
        std::uint64_t head;
        std::memcpy(&head, e.name, sizeof head);
        return (head & mask) == key && named(e, wanted);
    }

private:
    std::string_view wanted;
    std::uint64_t key = 0, mask = 0;
};

// A failed I/O call: the call, the file it was made on and the platform's
// code for what went wrong. Empty means success. Without a code it is a step
// refused, not a call that failed, and the words tell it all. The file is
// named as the caller gave the data file, or as its link led to, or as the
// replacement file was made beside it: the one the user can go and look at.
// Every message about a file is made from these, by text(), and nowhere else.
struct error {
    const char* what = nullptr;  // the call, "read"; "" where the path leads
    std::string path;            // the file; empty where none is concerned
    int code = 0;
    const char* then = "";       // words after the path, " for writing"
    std::string to;              // the other file of a copy or a rename
    error() = default;
    error(const char* what, std::string path = {}, int code = 0, const char* then = "",
          std::string to = {})
        : what(what), path(std::move(path)), code(code), then(then), to(std::move(to)) {}
    explicit operator bool() const { return what != nullptr; }
    // "write EMP.DAT: No space left on device", "rename Temp.dat to EMP.DAT: ..."
    std::string text() const;
};

class replacement;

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
//   state    fd      held        current  closedknown  moved on by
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
// replacement file's (handing is set).
//
// Beside them: each data file whose held is not none counts once in the
// holders that hold back stops; tail (a known end for appends) and stop (the
// records' end, while this pass's own tail is past them) are kept only
// under the exclusive lock; gen counts the files fd has been on, and a scan
// goes on only while it is scangen, the gen of its first read; newscan
// (set by rewind(), cleared by the first read) means nothing is read ahead
// yet and that read takes a checked lock.
class datafile {
public:
    // Opens EMP.DAT for update, creating it empty when it is missing. An
    // existing file is never truncated. With a path, the data file is the
    // one there instead: everything said here of EMP.DAT holds for it.
    static std::unique_ptr<datafile> open(error& err) { return open(dataname, err); }
    static std::unique_ptr<datafile> open(const std::string& path, error& err);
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
    // made when release() closed the handle; what is there to sync is synced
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
    void inplacebegun() { heldopen = false; }
    // Asserts the states above; nothing in a build with NDEBUG.
    void check() const;
    struct checking {  // check() once the call it is made in returns
        const datafile& f;
        ~checking() { f.check(); }
    };

    datafile(files::handle h, std::string path);
    void drop();
    bool refill();
    // Takes lock m, or keeps the one held when it is as strong and, if check
    // is set, was checked. With check, the lock-then-check loop.
    error take(lockmode m, bool check);
    error reopen();    // fd on the file at EMP.DAT again, after closehandle()
    int openat(const char* name, files::handle& h);  // for update, or reading only
    error unmoved();   // the scan's records are where they were read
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
    std::int64_t tail = -1;          // where the next append goes; -1: look
    std::int64_t stop = -1;          // the records' end, this pass's tail past it; -1: none
    // May only be read: the code that writing was refused with, else 0.
    // With a tail that another process left, the records as it left them,
    // old or new: they end at `shown` (-1: the file's end), and those from
    // `viewfrom` on (-1: none) are read at `viewat` on; viewsalt tells the
    // tail they are of.
    int readonly = 0;
    std::int64_t shown = -1, viewfrom = -1, viewat = 0;
    std::uint64_t viewsalt = 0;
    bool dirty = false;              // written since the last sync
    bool unnamed = false;            // appended to when empty; directory not synced since
    lockmode held = lockmode::none;
    bool current = false;            // held since a check found fd at EMP.DAT
    std::uint64_t gen = 0;           // counts the files fd has been on
    std::uint64_t scangen = 0;       // gen when the scan's first read was made
    bool closedknown = false;        // fd closed by closehandle(); closedid is its file
    files::fileid closedid;
    error pending;                   // closehandle()'s sync failed; told by sync()
    bool heldopen = false;           // a replace was refused: rewrite in place
    bool handing = false;            // handover(): fd closed, the lock still counted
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

// A delete pass's new data file. It is built in a replacement file of the
// data file's own, created fresh, then renamed over EMP.DAT in one step, so
// that EMP.DAT always holds either the old records or the new ones. Unless
// commit() succeeds, the replacement file is removed and EMP.DAT is left as
// it was.
//
// Its name: Temp.dat in the current directory when EMP.DAT is a plain file
// there; when EMP.DAT is a symbolic link, "<name>.Temp.dat" beside the file
// at the end of its links (a rename cannot cross file systems), so that two
// data files never share one, and the link stays; for a name too long for
// that, its start and a hash of it stand for it. Where something that this
// process may not remove stands at that name (a directory, another user's
// file), or the name cannot be made, the file is rewritten in place. Only a pass that holds
// the data file's exclusive lock makes, removes or renames a file at that
// name, and it holds it until the file is gone or renamed: whatever stands
// there while the lock is held is this pass's or was left by an earlier
// one on the same data file that was cut short. It is created exclusively
// (a link planted there is never followed) and locked at once; its lock is
// the data file's once it has the name. What is not a plain file (a device,
// a pipe) is never replaced: a plain file would take its place.
//
// A rename would change who may use the file where the new file cannot be
// given the old one's owner and group, and would split EMP.DAT from its
// other names where it has several; it is refused where the file is held
// open. Then EMP.DAT is rewritten in place instead, never left torn, through
// its tail (see the top of this file): the head and a trailer that says the
// old records hold, synced; the new records after the head, from the first
// one that changes, synced; the trailer written over to say they are whole,
// synced, from which on the pass is made; then they are copied to their
// places, and the file cut to its new end and synced. A pass that finds the
// tail (see datafile::take) finishes it, or cuts it off, before anything
// else, so that a rewrite cut short by a crash or a power cut is finished or
// undone, by whatever name and whoever may write the file.
class replacement {
public:
    // The most it writes in one call: 504 KiB, as much as a scan reads.
    static constexpr std::size_t room = 516096;

    replacement() = default;
    ~replacement();
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;

    // Takes the exclusive lock on from's file, checked, for the whole pass:
    // the scan for the first match, the copy and the rename all run under it.
    // Fails for a file that is not a plain one, which is never replaced.
    error hold(datafile& from);
    // Starts the new file with the first `prefix` bytes of from's file, as
    // they are: copied inside the kernel where it can, else through memory
    // in large blocks. Takes the lock as hold() does, if it is not held.
    // most, asked only where the file is rewritten in place: the bytes of
    // new records the pass will put, or -1 where they cannot be told;
    // without it, as many as there are records after the prefix. A pass
    // that puts more than that fails.
    error begin(datafile& from, std::int64_t prefix = 0,
                const std::function<std::int64_t()>& most = {});
    error put(const employee& e) {
        if (lead + used + recsize > room) return putflushing(e);
        std::memcpy(buf.get() + lead + used, &e, recsize);
        used += recsize;
        return {};
    }
    // Puts the new file in place of f's and makes it f's handle, or
    // rewrites f's file in place from it. When `done` is set, the new
    // records are in place, even if an error is told.
    error commit(datafile& f, bool& done);
    // commit() failed because EMP.DAT is held open and could not be let go
    // of: where the old file was closed for the rename, its lock went with
    // it, so the pass must be made again, and f's next commit rewrites in
    // place.
    bool again() const { return refused; }

private:
    error beginhere(datafile& from, std::int64_t prefix, const std::function<std::int64_t()>& most);
    error inplace(datafile& f, bool& done);
    error copy(files::handle from, std::int64_t n);
    error copythrough(files::handle from, std::int64_t n);
    error putflushing(const employee& e);
    error flush();
    void abandon();

    files::handle fd = files::none;
    // Bytes not yet written, at buf[lead, lead + used). lead is the page
    // offset of `written`, so that each byte lies in buf at the place it will
    // have in a page of the file, and the kernel copies whole aligned pages.
    pages::buffer<char> buf;
    std::size_t lead = 0, used = 0;
    std::int64_t written = 0;   // bytes already in the file
    std::string name;           // the data file's, as its caller gave it
    std::string target;         // the file EMP.DAT leads to
    std::string dir;            // its directory
    std::string temp;           // the replacement file's name
    // A rewrite in place: the data file's handle, or none; where its head
    // is (the file's size before), where its records ended, the first byte
    // that changes, where the new records go
    // past the head, the trailer's place, and the pass's salt.
    files::handle here = files::none;
    std::int64_t head = 0, records = 0, start = 0, payload = 0, endat = 0;
    std::int64_t most = 0;      // the bytes of new records there is room for
    std::uint64_t salt = 0;
    std::int64_t shift = 0;     // a byte `written` goes at shift + written
    bool refused = false;       // see again()
};

// The passes that rewrite the file, for the menu and the command line alike.
// Each is one pass, under the exclusive lock from its scan to its rename.
// done is set once the new file is in place, as by commit(); an error with
// done set says only that the rename may not be on disk yet.

// Keeps every record not named name, through a replacement that takes the
// old file's place only once it is whole on disk; count is how many went.
// The records before the first match are the old file's bytes as they are;
// when nothing matches and the file is whole records, the new file would be
// the old one byte for byte, and the old one is left as it is.
error erase(datafile& f, std::string_view name, std::size_t& count, bool& done);

// Puts recs after the last whole record, all of them or none: the new file
// is the old one's whole records copied, then recs, put in its place by one
// rename. Whatever fails, or ends the process, before the rename leaves the
// file as it was. Nothing is done for no records.
error appendall(datafile& f, std::span<const employee> recs, bool& done);

// Records given one at a time, as an import reads them: next() gives the
// next, or false at the end or where the source gave up (stopped() tells
// which); again() starts it over, false where it cannot.
class source {
public:
    virtual bool next(employee& e) = 0;
    virtual bool stopped() const = 0;
    virtual bool again() = 0;

protected:
    ~source() = default;
};

// appendall() of what from gives, written to the new file as it comes, so
// that memory stays the same however many there are; a source that stops
// leaves the file as it was, and so does one that gives nothing. Where the
// pass must be made again (replacement::again()), from is started over;
// one that cannot be fails the pass with nothing done.
error appendfrom(datafile& f, source& from, bool& done);

// Writes e over the first record named name; found is false when there is
// none. Where another process changes that record between the search and the
// write, the search is made again. reached, when given, is how far a failed
// write got, as overwrite() tells it.
error change(datafile& f, std::string_view name, const employee& e, bool& found,
             datafile::stage* reached = nullptr);

// Removes a Temp.dat that a delete pass is building, wherever it is built.
// Safe in a signal handler.
void droptemp();

// Told when a lock on the data file has been waited for a while (another
// program holds it): f(true) once in each such wait, and f(false) when the
// lock is taken after all. While a lock is waited for, none is held and a
// stop is not held back.
void onlockwait(std::function<void(bool waiting)> f);

// Told after each block a scan reads: f(file, bytes), bytes the offset it
// has read up to, for a meter of long passes. It runs inside the scan's
// read, under the scan's lock: it may let go of the lock (release()) only
// where the pass's own code lets it go between reads. Nothing when unset.
void onscan(std::function<void(datafile& f, std::int64_t bytes)> f);

// Failure points for tests: every I/O call on the data and temporary files
// counts as one, locks and the check of the name included; letting go of a
// lock does not (where it fails, the handle is closed, which lets go too),
// nor does the look at a file's identity before release() closes its handle
// (where it fails, the handle is kept open).
// arm(n) makes the n-th call from now fail with files::ioerror; arm(0) turns
// that off. shorten(n) makes the n-th call from now, when it is a write,
// write only the first half of its bytes and come back short, once;
// shortened() tells whether it did. calls() counts the calls since the last
// arm(). layer(o) sends every call through o from then on, and
// layer(nullptr) back to the platform's own calls.
namespace faults {
void arm(long n);
void shorten(long n);
bool shortened();
long calls();
void layer(const files::ops* o);
}

}  // namespace records
