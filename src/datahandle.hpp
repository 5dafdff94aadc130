// The data file's handle, as a file and its locks: which file it is on (the
// one at the name, checked each time a lock is taken afresh), the records'
// lock and the scan lock on it, what its writes owe a sync, and the ends
// known only under the exclusive lock. Reads and writes nothing of the
// file's contents: a lock taken here has no side effect on the file (what
// a pass cut short left is mended by the pass, datafile::lock()).
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "files.hpp"

namespace records {

// Other processes may work on the same file at the same time. Each pass over
// it holds an advisory lock for its file work: a scan takes a shared one when
// it has to read and holds none, an append or overwrite an exclusive one, and
// a delete pass (replacement) the exclusive one from its scan to its rename.
// A lock is kept until release(): the end of the pass, or the console's wait
// for input or write to the screen, whichever comes first. Each time a lock
// is taken afresh, the handle is checked to be the file still at EMP.DAT; if
// another process has put a new file there (or removed it), the handle goes
// over to the file at the name, which is created as at start when missing.
//
// Where a file that is open cannot be replaced (files::replaceheld is false),
// release() closes the handle as well, so that another process's delete can
// put its new file in place; what was written is synced first. The next
// pass opens EMP.DAT again, and when the file there is the one let go of (by
// files::identity), what is known of it holds on, as with a handle kept.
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
//                    exclusive                         adopthandle() (stays current)
//   handed   none    exclusive   either   false        adopthandle(), renamefailed()
//   over (2)
//
// (1) true where closehandle() knew the file it closed: reopen() then tells
// whether the file at the name is still that one. (2) Only in a delete
// pass's commit: the handle closed for the rename, the lock held is the
// replacement file's (handedover is set).
//
// Beside them: each data file whose held is not none counts once in the
// holders that hold back stops (locks.hpp); appendat (a known end for
// appends) and tailat (the records' end, while this pass's own tail is
// past them) are kept only under the exclusive lock; gen counts the files fd
// has been on. The scan lock (scanheld) is held only on a file fd is open on
// (closing it lets go of it, so does letscan()), shared only while `steady`
// (a listing's span, scanhold), exclusive only by a rewrite in place, and
// then counted once in the holders.
class datahandle {
public:
    enum class lockmode { none, shared, exclusive };

    datahandle(const datahandle&) = delete;
    datahandle& operator=(const datahandle&) = delete;

    // Lets go of the lock, if one is held, and where files::replaceheld is
    // false, of the handle. Safe to call at any time.
    void release();

    // Puts what has been written on disk; without a write since the last
    // sync there is nothing to put, and no call is made. A failed sync counts
    // as a sync: its failure is reported once, here, also that of the sync
    // (or the close) made when release() closed the handle; what is there to
    // sync is synced all the same, and the first failure is the one reported.
    // Records appended to a file that was empty (as one that start-up created
    // is) last only once the directory holds its name, so the first such sync
    // syncs the directory too.
    error sync();
    error close();  // the handle is gone afterwards, whatever the result

    std::int64_t size() const;  // bytes, -1 when unknown
    const std::string& name() const { return path; }

    // For a delete's replacement (replacement.hpp), under the exclusive lock:
    files::handle file() const { return fd; }
    // A rewrite in place's tail begins at recend: no scan reads past it, and
    // an append looks for the end again.
    void owntail(std::int64_t recend) {
        appendat = -1;
        tailat = recend;
    }
    // The handle goes before a rename, where an open file cannot be
    // replaced: the lock held is the replacement file's from here on.
    void handover();
    // The rename failed; refused: because EMP.DAT is held open, so the next
    // commit rewrites in place. After handover(), the lock went with the
    // replacement file.
    void renamefailed(bool refused);
    // The last rename was refused with the file held open.
    bool heldopen() const { return refusedopen; }
    // A rewrite in place begins: a refused rename is no more to remember.
    void forgetrefusal() { refusedopen = false; }
    // The scan lock, exclusive, for a rewrite in place under the exclusive
    // lock. Where listings hold it, the exclusive lock is let go, they are
    // waited for, and `waited` says that the pass must be made afresh.
    error holdscanners(bool& waited);

    // For the spans of scanhold (datafile.hpp): a listing's span begins or
    // ends, and the scan lock is let go of, if it is held.
    void steadyscan(bool listing) { steady = listing; }
    void letscan();

protected:
    datahandle(files::handle h, std::string path, int readonly, bool readhandle);
    ~datahandle();

    // Takes lock m, or keeps the one held when it is as strong and, if check
    // is set, was checked. With check, the lock-then-check loop; fresh says
    // the lock was taken and found on the file at the name just now, so that
    // what is past the records is to be looked at before anything else.
    error take(lockmode m, bool check, bool& fresh);
    void unlock();     // lets go of the lock only
    // With the checked shared lock held, the scan lock on its file, shared:
    // where a rewrite in place holds it, it is waited for with no lock held,
    // and `again` says the shared lock is to be taken afresh.
    error sharescan(bool& again);
    // Syncs what was written and closes fd, keeping what tells its file.
    // Unless `must`, a file that cannot be told is kept open instead.
    void closehandle(bool must);
    // A new file behind fd, or fd's file changed under what is known of it:
    // no known end, and the owner's knowledge of it goes (newfile()).
    void restart();
    virtual void newfile() {}
    // A delete pass's new contents are the file's (datafile::adopt()): with
    // h, the pass's replacement file, now at the name, becomes the handle
    // (the old one is closed) and the name is synced next; with
    // files::none, fd's own file was rewritten in place. synced: the new
    // contents are on disk. Under the exclusive lock, which stays held and
    // current.
    void adopthandle(files::handle h, bool synced);
    void written() { dirty = owed = true; }  // fd written through
    void check() const;  // asserts the states above; nothing with NDEBUG
    struct checking {    // check() once the call it is made in returns
        const datahandle& f;
        ~checking() { f.check(); }
    };
    // For update, or reading only (make: created when missing, else
    // missing() is the code), waited out as a lock is (see the .cpp).
    static int openfor(const char* name, bool shared, files::handle& h, bool& reading, bool make = true);

    std::string path;                // where the data file is: EMP.DAT unless told
    files::handle fd = files::none;
    // May only be read: the code that writing was refused with, else 0.
    int readonly = 0;
    lockmode held = lockmode::none;
    std::uint64_t gen = 0;           // counts the files fd has been on
    std::int64_t appendat = -1;      // where the next append goes; -1: look
    std::int64_t tailat = -1;        // the records' end, this pass's tail past it; -1: none
    bool dirty = false;              // written since the last sync
    bool dirunsynced = false;        // appended to when empty: its name may not be on disk
    bool steady = false;             // a listing's span: its first read takes the scan lock

private:
    void drop();
    error lockfile(lockmode m);      // take()'s lock on the handle as it is
    error goover(lockmode m);        // take()'s move to the file at the name
    // fd on the file at EMP.DAT again, after closehandle(), for lock m.
    error reopen(lockmode m);
    // For update, or reading only; for lock m (see openfor()).
    int openat(const char* name, files::handle& h, lockmode m);
    void lockgone();   // the lock is gone (let go, or its handle closed)
    void scangone();   // the scan lock is gone (let go, or its handle closed)

    bool owed = false;               // fd written through (or a pass's new file): its close is told
    bool current = false;            // held since a check found fd at EMP.DAT
    bool idkept = false;             // fd closed by closehandle(), which kept its file's keptid
    files::fileid keptid;
    error pending;                   // closehandle()'s sync or close failed; told by sync()
    bool refusedopen = false;        // a replace was refused: rewrite in place
    bool handedover = false;         // handover(): fd closed, the lock still counted
    bool readhandle = false;         // fd may only read: another program shares no writing
    lockmode scanheld = lockmode::none;  // the scan lock on fd (files::scanlock)
};

}  // namespace records
