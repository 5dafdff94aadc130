// The delete's replacement: the new data file made beside the old one,
// filled, and put in its place by a rename, or the old one rewritten in
// place through its tail. May take no lock but the one it holds through
// the data file's handle, and the new file's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "datafile.hpp"
#include "employee.hpp"
#include "error.hpp"
#include "files.hpp"
#include "pages.hpp"
#include "tailkept.hpp"

namespace records {

inline constexpr const char* tempname = "Temp.dat";
// Ends the name of the replacement file beside a file EMP.DAT links to.
inline constexpr const char* tempsuffix = ".Temp.dat";

// A delete pass's new data file. It is built in a replacement file of the
// data file's own, created fresh, then renamed over EMP.DAT in one step, so
// that EMP.DAT always holds either the old records or the new ones. Unless
// commit() succeeds, the replacement file is removed and EMP.DAT is left as
// it was.
//
// Its name, beside the file at the end of the data file's links (a rename
// cannot cross file systems; the link stays), after that file's own name,
// however it was reached: Temp.dat beside a file named EMP.DAT,
// "<name>.Temp.dat" beside any other, so that two data files never share
// one; for a name too long for that, its start and a hash of it stand for
// it. While it is built it carries a mark (files::mark), taken off before
// it takes the data file's name: one a killed pass left is known by it, and
// sweep() removes it. Where something that this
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
// its tail (see records.hpp and tail.hpp): the head, synced; a trailer that
// says the old records hold, synced; the new records after the head, from
// the first one that changes, synced; a trailer added to say they are whole,
// synced, from which on the pass is made; then they are copied to their
// places, and the file cut to its new end and synced. A pass that finds the
// tail (see datafile::lock) finishes it, or cuts it off, before anything
// else, so that a rewrite cut short by a crash or a power cut is finished or
// undone, by whatever name and whoever may write the file.
//
// Its states, as its two handles go (every other combination is a fault;
// check() asserts so at the end of each call that changes them, in a build
// without NDEBUG):
//
//   state      fd            here             buf        moved on by
//   idle       none          none             either     hold(), begin()
//   building   the new file  none             allocated  put(), commit(), abandon()
//   in place   none          the data file's  allocated  put(), commit(), abandon()
//
// commit() and abandon() leave it idle; refused is set only there. While
// building, the new file holds its own lock and its name is the one
// droptemp() removes (unless the interrupt handler has taken it already); in
// place, written never passes start + most, since flush() fails first.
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
    // So must it where begin() waited for listings under way to end, which
    // it does before a rewrite in place (see scanhold, datafile.hpp).
    bool again() const { return refused || waited; }

private:
    error beginhere(datafile& from, std::int64_t prefix, const std::function<std::int64_t()>& most);
    error makefile(datafile& from, bool& instead);    // begin()'s new file, made and locked
    error keepaccess(datafile& from, bool& instead);  // its owner, group and mode
    error rename(datafile& f);                        // commit()'s rename over the data file
    error inplace(datafile& f, bool& done);
    error copy(files::handle from, std::int64_t n);
    error copythrough(files::handle from, std::int64_t n);
    error putflushing(const employee& e);
    error flush();
    void abandon();
    void check() const;  // asserts the states above; nothing with NDEBUG
    struct checking {    // check() once the call it is made in returns
        const replacement& r;
        ~checking() { r.check(); }
    };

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
    // A rewrite in place: the data file's handle, or none, and its tail
    // (where its records end, the first byte that changes, the room for
    // the new records past the head, the end of its first trailer, the
    // pass's salt).
    files::handle here = files::none;
    rewrite w;
    std::int64_t shift = 0;     // a byte `written` goes at shift + written
    bool refused = false;       // see again()
    bool waited = false;        // begin() waited for listings: see again()
    bool marked = false;        // fd's file carries the mark (files::mark)
};

// Removes a Temp.dat that a delete pass is building, wherever it is built.
// Safe in a signal handler.
void droptemp();

// Removes the replacement file of the data file at path where it carries
// the mark of one this program builds: a pass killed before it was done
// left it. Only under that data file's exclusive lock.
void sweep(const std::string& path);

}  // namespace records
