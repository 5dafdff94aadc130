// The handful of calls the records layer makes on files, one backend per
// platform (files_posix.cpp, files_windows.cpp).
//
// Every call returns 0 on success or the platform's own error code, which
// text() turns into the platform's own words. Interrupted calls are retried
// inside, so a code is always a real failure. Nothing here counts or fails
// calls on purpose: a test that does lays its table above this seam (calls.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace files {

using handle = std::intptr_t;
inline constexpr handle none = -1;

// Codes the records layer uses of its own: the failure a test injects, a
// write that made no progress, a call that makes no sense in its state.
extern const int ioerror;
extern const int nospace;
extern const int badcall;
// A call that this platform or this file system cannot make.
extern const int cannot;

// Opens path for reading and writing, creating it empty when it is missing;
// an existing file is never truncated. Not inherited by child processes.
// Where another program's handle does not share what an open asks for
// (sharing() accepts the code), this and the two opens below fail at once,
// and the caller waits as it sees fit, as for lock().
int openrw(const char* path, handle& h);
// Opens the file at path for reading only, for a file this process may read
// and not write; missing() when there is none. Nothing is created.
int openread(const char* path, handle& h);
// Opens the file at path for reading and writing; missing() when there is
// none. Nothing is created.
int openold(const char* path, handle& h);
// Creates path for reading and writing; fails when anything is at that name,
// so a planted link is never followed.
int create(const char* path, handle& h);
// The same as openold(), but never following a symbolic link at the name
// (denied() accepts the code).
int opennolink(const char* path, handle& h);
// Gives `to` the permission bits of `from`, where files have them (on
// Windows, the attributes that the user sets).
int copymode(handle from, handle to);
// Gives `to` the owner and group of `from`, where files have them and they
// differ (on Windows, the security descriptor: owner, DACL and group). A
// code that denied() accepts says this process may not, or that something
// of the file cannot be given to a new one (on Windows, its encryption or
// its streams besides the data): the file must be rewritten in place.
int keepowner(handle from, handle to);
// Gives `to` every extended attribute of `from` (its access ACL among them)
// and its file flags, where files have them, and takes from `to` those that
// `from` has not (an ACL it took from its directory's default one); the
// mark below is left as it is. Made after keepowner() and before copymode().
// A code that denied() accepts says that something of `from` cannot be
// given to `to` exactly: the file must be rewritten in place.
int keepattrs(handle from, handle to);
// Puts on h's file (on) or takes off it the mark that tells a replacement
// file this program is building from any other file of that name, so that
// one a killed pass left is known for its own; unsupported() accepts the
// code where files carry no such mark.
int mark(handle h, bool on);
// Whether the file at path carries that mark; false where nothing is there,
// or it is a symbolic link (never followed).
int ours(const char* path, bool& yes);
// How many names (hard links) h's file has.
int links(handle h, std::int64_t& n);

// Reads up to n bytes at offset at; got is 0 at the end of the file.
int readat(handle h, void* buf, std::size_t n, std::int64_t at, std::size_t& got);
// Writes up to n bytes at offset at; put may come back short.
int writeat(handle h, const void* buf, std::size_t n, std::int64_t at, std::size_t& put);
// Copies up to n bytes at offset at of `from` to offset to_at of `to`, inside
// the kernel: no copy through the caller's memory, and where the file system
// shares blocks between files, no copy at all. done may come back short, and
// is 0 at the end of `from`. A code that unsupported() accepts says that this
// file system or platform cannot: the bytes must go through memory.
int copyrange(handle from, std::int64_t at, handle to, std::int64_t to_at, std::size_t n,
              std::size_t& done);
int size(handle h, std::int64_t& n);
int truncate(handle h, std::int64_t n);
// Puts what has been written through h on disk.
int sync(handle h);
// A failed close still releases the handle.
int close(handle h);

// A handle on a directory, good for sync() and close() only.
int opendir(const char* path, handle& h);
int remove(const char* path);
// Puts the file at `from` in place of the one at `to`, in one step, even
// where handles (this process's too) are open on the one at `to`. A code
// that unsupported() accepts says that this system or file system cannot:
// moveover() is then the rename to make.
int replace(const char* from, const char* to);
// The same, where a handle open on the file at `to` stands in the way (a
// code that heldopen() accepts): the holder lets go of it first.
int moveover(const char* from, const char* to);
// Whether a file that this process holds open can be replaced at all, by
// replace() or moveover(). Where it cannot, a handle is never kept between
// passes.
extern const bool replaceheld;

// Advisory locks on the whole file, held by the handle: closing another
// handle on the same file leaves them, closing this one or the end of the
// process drops them. lock() never waits: where another handle holds a lock
// in the way, it fails at once with a code that busy() accepts, and the
// caller waits as it sees fit. A shared lock is never turned into an
// exclusive one, it is let go first.
int lock(handle h, bool exclusive);
int unlock(handle h);
// A second advisory lock, held by the handle beside lock()'s and never in
// its way (a byte range past any record, which lock()'s does not cover): a
// listing holds it shared for its whole pass, a rewrite in place exclusive,
// so that the one waits for the other. Never waits either; busy() and
// nolocks() say of it what they say of lock()'s.
int scanlock(handle h, bool exclusive);
int scanunlock(handle h);
// same: whether h is the file now at path (by device and file number, or
// what the platform has for them); false when nothing is at path.
int same(handle h, const char* path, bool& same);
// What tells h's file from every other one: device and file number, or what
// the platform has for them. Kept after the handle is closed, it tells
// whether a handle opened later is on the same file.
// Where the platform has a file number of 128 bits, `high` holds its upper
// half; elsewhere it is 0.
struct fileid {
    std::uint64_t volume = 0, file = 0, high = 0;
    bool operator==(const fileid&) const = default;
};
int identity(handle h, fileid& id);
// The name of the file that path leads to after every symbolic link on
// the way, path itself when it is no link.
int resolve(const char* path, std::string& target);
// Whether h is a plain file, not a device, a pipe or the like.
int regular(handle h, bool& yes);
// What a write leaves on h's file: its size and the time of its last write
// (of its data or, where the platform keeps it apart, of its status), to
// the finest the file system keeps. Two stamps alike say that nothing wrote
// to the file between them, within a tick of that clock.
struct stamp {
    std::int64_t size = -1;
    std::int64_t written = 0, changed = 0;  // in the platform's own units
    bool operator==(const stamp&) const = default;
};
int stampof(handle h, stamp& s);

// The code says that nothing is at the name.
bool missing(int code);
// The code says that the call cannot be made here, not that it failed.
bool unsupported(int code);
// The code says that this process may not make the call on that file.
bool denied(int code);
// The code says that the file system takes no writes (mounted read-only).
bool readonlyfs(int code);
// The code says that what stands at a name cannot be taken away or made
// there by this process (a directory, another user's file, a name too long
// for the file system): a pass that needs the name goes another way.
bool inway(int code);
// The code says that a replace was refused because the file at its target is
// held open (by another program, or another handle).
bool heldopen(int code);
// The code says that the file system keeps no locks, so a lock call that
// returned it did nothing.
bool nolocks(int code);
// The code says that another handle holds a lock in the way, so lock() did
// not take it, and may if tried again.
bool busy(int code);
// The code says that another program holds the file open without sharing
// what the open asked for (Windows' share modes), so the open failed, and
// may pass if tried again.
bool sharing(int code);
std::string text(int code);

// Whether two names of entries in one directory are the same name, as the
// file system compares them: byte for byte on POSIX, without regard to case
// on Windows.
bool samename(std::string_view a, std::string_view b);

// Removes path; safe in a signal handler (or a console control handler).
void dropnow(const char* path);

// While on, a stop (Ctrl-Z) waits until it is turned off again, so that a
// stopped process never holds a lock. Where processes are not stopped, it
// does nothing.
void holdstops(bool on);

// The calls above that change or read files, as a table: the records layer
// makes every such call through one, so that a test can lay a table of its
// own over the real one (to watch calls, or to play a power cut).
struct ops {
    int (*openrw)(const char* path, handle& h);
    int (*openread)(const char* path, handle& h);
    int (*openold)(const char* path, handle& h);
    int (*create)(const char* path, handle& h);
    int (*opennolink)(const char* path, handle& h);
    int (*copymode)(handle from, handle to);
    int (*keepowner)(handle from, handle to);
    int (*keepattrs)(handle from, handle to);
    int (*mark)(handle h, bool on);
    int (*ours)(const char* path, bool& yes);
    int (*links)(handle h, std::int64_t& n);
    int (*readat)(handle h, void* buf, std::size_t n, std::int64_t at, std::size_t& got);
    int (*writeat)(handle h, const void* buf, std::size_t n, std::int64_t at, std::size_t& put);
    int (*copyrange)(handle from, std::int64_t at, handle to, std::int64_t to_at, std::size_t n,
                     std::size_t& done);
    int (*size)(handle h, std::int64_t& n);
    int (*truncate)(handle h, std::int64_t n);
    int (*sync)(handle h);
    int (*close)(handle h);
    int (*opendir)(const char* path, handle& h);
    int (*remove)(const char* path);
    int (*replace)(const char* from, const char* to);
    int (*moveover)(const char* from, const char* to);
    int (*lock)(handle h, bool exclusive);
    int (*unlock)(handle h);
    int (*scanlock)(handle h, bool exclusive);
    int (*scanunlock)(handle h);
    int (*same)(handle h, const char* path, bool& same);
    int (*identity)(handle h, fileid& id);
    int (*resolve)(const char* path, std::string& target);
    int (*regular)(handle h, bool& yes);
    int (*stampof)(handle h, stamp& s);
};

// This platform's own calls.
// Filled by name, so that two members of one type cannot be swapped unseen.
inline constexpr ops native = {
    .openrw = openrw,
    .openread = openread,
    .openold = openold,
    .create = create,
    .opennolink = opennolink,
    .copymode = copymode,
    .keepowner = keepowner,
    .keepattrs = keepattrs,
    .mark = mark,
    .ours = ours,
    .links = links,
    .readat = readat,
    .writeat = writeat,
    .copyrange = copyrange,
    .size = size,
    .truncate = truncate,
    .sync = sync,
    .close = close,
    .opendir = opendir,
    .remove = remove,
    .replace = replace,
    .moveover = moveover,
    .lock = lock,
    .unlock = unlock,
    .scanlock = scanlock,
    .scanunlock = scanunlock,
    .same = same,
    .identity = identity,
    .resolve = resolve,
    .regular = regular,
    .stampof = stampof,
};

}  // namespace files
