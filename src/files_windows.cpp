// Files on Windows: CreateFileW handles, ReadFile and WriteFile at an
// offset, FlushFileBuffers, LockFileEx; the rename is rename_windows.cpp's.
//
// Every handle lets others read, write and delete (and so rename) the file
// while it is open, and none is inherited by child processes. Paths are
// UTF-8; each is widened and made full for the calls, a long one given the
// \\?\ prefix, so that no call is held to MAX_PATH (see normal()). Only a
// file on disk is opened: a device or a stream of a file is refused. Error
// codes are GetLastError()'s, and a few of this backend's own.
//
// Other programs (a virus scanner, the search indexer, a backup or sync
// agent) open files, some without sharing them: a call that meets their
// handle (a sharing or lock violation, or the denied access of a file whose
// deletion waits for a handle) is tried again for about a second and a half
// before its failure is told; an open of the data file meeting a sharing
// violation comes back at once, and the records layer waits it out as a
// lock. A denial that lasts (a directory, a read-only file, a file this
// user may not open) is told at once.

#include "files.hpp"

#include <windows.h>

#include <aclapi.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "winfiles.hpp"
#include "winpaths.hpp"

namespace files {

const int ioerror = ERROR_IO_DEVICE;
const int nospace = ERROR_DISK_FULL;
const int badcall = ERROR_INVALID_PARAMETER;
const int cannot = ERROR_NOT_SUPPORTED;

// A file that is open anywhere cannot be replaced here.
const bool replaceheld = false;

using namespace backend;

namespace {

// Largest count handed to one ReadFile or WriteFile.
constexpr std::size_t chunkmax = std::size_t{1} << 30;

}  // namespace

// path, UTF-8, as the calls take it, into out (cap units), through scratch
// (as many): widened, made full as the system makes it (GetFullPathNameW:
// the current directory and drive, "." and "..", '/' and "//" between
// parts, trailing dots and blanks), and given the prefix that lifts
// MAX_PATH where it is long; one that has that prefix already is taken as
// it is. So every call on one file, whatever spelling
// was typed, gets the one path, which the system then does not resolve
// again. 0, or why it cannot be: a device or a stream is refused here, before
// anything is opened. No allocation, so that it is safe in a control handler
// too.
int backend::normal(const char* path, wchar_t* out, wchar_t* scratch, int cap) {
    if (!*path) return ERROR_INVALID_NAME;
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, scratch, cap) <= 0)
        return ERROR_INVALID_NAME;
    // No name on Windows holds a quote: these came with the path, as cmd's
    // "set NAME=..." keeps them.
    for (const wchar_t* c = scratch; *c; ++c)
        if (*c == L'"') return isquoted;
    DWORD n = 0;
    if (winpaths::literal(std::wstring_view(scratch))) {
        // Taken as it is, as the system takes it: nothing made over, a
        // trailing dot or blank kept. Only the '/' that resolve() puts
        // between the parts is made '\' again: no name holds one.
        for (; scratch[n]; ++n) out[n] = scratch[n] == L'/' ? L'\\' : scratch[n];
        out[n] = 0;
    } else {
        constexpr int room = 8;  // for the prefix
        n = ::GetFullPathNameW(scratch, static_cast<DWORD>(cap - room), out, nullptr);
        if (n == 0) return last();
        if (n >= static_cast<DWORD>(cap - room)) return ERROR_FILENAME_EXCED_RANGE;
    }
    std::wstring_view full(out, n);
    switch (winpaths::classify(full)) {
        case winpaths::kind::device: return isdevice;
        case winpaths::kind::stream: return isstream;
        case winpaths::kind::disk: break;
    }
    std::size_t drop = 0;
    std::wstring_view lead = winpaths::prefixfor(full, drop);
    if (lead.empty()) return 0;
    int extra = static_cast<int>(lead.size() - drop);
    for (int i = static_cast<int>(n); i >= static_cast<int>(drop); --i) out[i + extra] = out[i];
    for (std::size_t i = 0; i < lead.size(); ++i) out[i] = lead[i];
    return 0;
}

// The same into a string; 0 or why not.
int backend::wide(const char* path, std::wstring& w) {
    std::wstring scratch(pathmax, L'\0');
    w.assign(pathmax, L'\0');
    if (int e = normal(path, w.data(), scratch.data(), pathmax)) return e;
    w.resize(std::char_traits<wchar_t>::length(w.c_str()));
    return 0;
}

namespace {

// A denied open or delete of w that waiting cannot help: a directory, a
// read-only file (where write access or a delete was asked for), or a file
// whose attributes can be read, so that it is there, not being deleted, and
// only this user's rights stand in the way. A file whose deletion is pending
// (another process deleted it and still holds it open) answers every call
// on its name, the reading of its attributes too, with a denied access:
// that passes once the other handle is closed.
bool lastingdenial(const std::wstring& w) {
    DWORD attr = ::GetFileAttributesW(w.c_str());
    return attr != INVALID_FILE_ATTRIBUTES || ::GetLastError() != ERROR_ACCESS_DENIED;
}

// A denied open of w, a file's name, that is a directory's: said as such.
bool directory(const std::wstring& w) {
    DWORD attr = ::GetFileAttributesW(w.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

// With `sharing` false, a sharing violation is not tried again here: see
// sharing().
int open(const char* path, DWORD access, DWORD how, DWORD flags, handle& h, bool sharing = true) {
    std::wstring w;
    if (int e = wide(path, w)) return e;
    int e = retried(
        [&] {
            // No security attributes: the handle is not inherited.
            HANDLE r = ::CreateFileW(w.c_str(), access, shareall, nullptr, how, flags, nullptr);
            if (r == INVALID_HANDLE_VALUE) return last();
            h = reinterpret_cast<handle>(r);
            return 0;
        },
        [&] { return lastingdenial(w); }, sharing);
    if (e == ERROR_ACCESS_DENIED && !(flags & FILE_FLAG_BACKUP_SEMANTICS) && directory(w))
        return isdirectory;
    if (e) return e;
    // A name that the system takes for a device all the same (a pipe, a
    // console, one of its own devices) is let go of at once: nothing is read
    // from or written to it.
    if (::GetFileType(win(h)) == FILE_TYPE_DISK) return 0;
    ::CloseHandle(win(h));
    h = none;
    return isdevice;
}

OVERLAPPED at(std::int64_t offset) {
    OVERLAPPED o = {};
    o.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return o;
}

DWORD chunk(std::size_t n) { return static_cast<DWORD>(n < chunkmax ? n : chunkmax); }

}  // namespace

int openrw(const char* path, handle& h) {
    return open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, h, false);
}

int openread(const char* path, handle& h) {
    return open(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, h, false);
}

int openold(const char* path, handle& h) {
    return open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, h, false);
}

int create(const char* path, handle& h) {
    // CREATE_NEW fails on anything at the name, a link included.
    return open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, h);
}

// A reparse point at the name is opened itself, never followed, and is then
// turned away as denied().
int opennolink(const char* path, handle& h) {
    if (int e = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, h))
        return e;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!::GetFileInformationByHandleEx(win(h), FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(win(h));
        h = none;
        return ERROR_ACCESS_DENIED;
    }
    return 0;
}

namespace {

// What the system answers for a call that a file system has no use for (no
// security descriptors on FAT, no streams): nothing to carry over.
bool notkept(DWORD e) {
    return e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION || e == ERROR_INVALID_PARAMETER ||
           e == ERROR_CALL_NOT_IMPLEMENTED;
}

// Whether the file has a stream besides its data, which a new file would
// not have.
bool morestreams(handle h) {
    std::string room(64 * 1024, '\0');
    if (!::GetFileInformationByHandleEx(win(h), FileStreamInfo, room.data(),
                                        static_cast<DWORD>(room.size()))) {
        DWORD e = ::GetLastError();
        return !notkept(e) && e != ERROR_HANDLE_EOF;  // none at all: a directory
    }
    auto* first = reinterpret_cast<const FILE_STREAM_INFO*>(room.data());
    return first->NextEntryOffset != 0;
}

// The owner of h's file, in sd (LocalFree it).
DWORD ownerof(handle h, PSID& owner, PSECURITY_DESCRIPTOR& sd) {
    return ::GetSecurityInfo(win(h), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &sd);
}

// Whether this user may delete (and so rename) h's file as its rights stand.
bool deletable(handle h) {
    HANDLE d = ::ReOpenFile(win(h), DELETE, shareall, 0);
    if (d == INVALID_HANDLE_VALUE) return ::GetLastError() != ERROR_ACCESS_DENIED;
    ::CloseHandle(d);
    return true;
}

}  // namespace

// The attributes the user sets (hidden, system, not content indexed); the
// archive bit as Windows sets it on a file that has been written. Read-only
// is never set on a file being built: it could not be removed again on a
// failure (and a read-only data file is never opened for a delete).
int copymode(handle from, handle to) {
    FILE_BASIC_INFO b;
    if (!::GetFileInformationByHandleEx(win(from), FileBasicInfo, &b, sizeof b)) return last();
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO n = {};  // times of 0: left as they are
    n.FileAttributes = (b.FileAttributes & kept) | FILE_ATTRIBUTE_ARCHIVE;
    if (!::SetFileInformationByHandle(win(to), FileBasicInfo, &n, sizeof n)) return last();
    return 0;
}

// The old file's security descriptor: its DACL (protected from the
// directory's rights where it was), its owner where that differs from the
// new file's, and its group where this user may set it. What cannot be
// carried over to a new file (an owner or an ACL that this user may not set,
// EFS encryption, streams besides the data) is told as denied: the records
// layer then rewrites EMP.DAT in place, which keeps all of it.
int keepowner(handle from, handle to) {
    FILE_BASIC_INFO b;
    if (!::GetFileInformationByHandleEx(win(from), FileBasicInfo, &b, sizeof b)) return last();
    if (b.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) return ERROR_ACCESS_DENIED;
    if (morestreams(from)) return ERROR_ACCESS_DENIED;
    PSID owner = nullptr, group = nullptr, mine = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr, minesd = nullptr;
    DWORD r = ::GetSecurityInfo(win(from), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                    DACL_SECURITY_INFORMATION,
                                &owner, &group, &dacl, nullptr, &sd);
    if (r != ERROR_SUCCESS) return notkept(r) ? 0 : static_cast<int>(r);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    bool other = ownerof(to, mine, minesd) != ERROR_SUCCESS || !owner || !mine || !::EqualSid(owner, mine);
    if (minesd) ::LocalFree(minesd);
    // The handle of the new file is for reading and writing only: one more
    // for its security descriptor.
    HANDLE w = ::ReOpenFile(win(to), READ_CONTROL | WRITE_DAC | (other ? WRITE_OWNER : 0), shareall, 0);
    DWORD e = w == INVALID_HANDLE_VALUE ? static_cast<DWORD>(last()) : ERROR_SUCCESS;
    // The new file's own DACL, to put back should the old one shut this user out.
    PACL own = nullptr;
    PSECURITY_DESCRIPTOR ownsd = nullptr;
    if (!e) e = ::GetSecurityInfo(w, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &own,
                                  nullptr, &ownsd);
    if (!e && other)
        e = ::SetSecurityInfo(w, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr,
                              nullptr);
    if (!e) {
        SECURITY_INFORMATION how = control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                                               : UNPROTECTED_DACL_SECURITY_INFORMATION;
        e = ::SetSecurityInfo(w, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | how, nullptr, nullptr,
                              dacl, nullptr);
    }
    // The rename needs DELETE on the new file, and so does its removal where
    // the pass fails: a DACL that grants this user neither that nor the
    // directory's FILE_DELETE_CHILD would leave it behind. Its own DACL is
    // put back, and the file rewritten in place.
    if (!e && !deletable(to)) {
        ::SetSecurityInfo(w, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, own, nullptr);
        e = ERROR_ACCESS_DENIED;
    }
    // The group matters to no access check of Windows' own: kept where it may be.
    if (!e) ::SetSecurityInfo(w, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, group, nullptr, nullptr);
    if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
    if (ownsd) ::LocalFree(ownsd);
    ::LocalFree(sd);
    if (e == ERROR_SUCCESS || notkept(e)) return 0;
    // Not this user's to give: another owner, rights it may not set.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_OWNER || e == ERROR_PRIVILEGE_NOT_HELD)
        return ERROR_ACCESS_DENIED;
    return static_cast<int>(e);
}

// What a Windows file carries besides its data and attributes, its security
// descriptor, its streams and its encryption, keepowner() gives or refuses:
// nothing is left for this call.
int keepattrs(handle, handle) { return 0; }

// No mark here: a stream of its own, taken off before the rename, would do
// where the file system keeps streams (not FAT or exFAT), but none is made
// yet. A Temp.dat a killed pass left is taken away by the next delete,
// which takes that name.
int mark(handle, bool) { return cannot; }

int ours(const char*, bool& yes) {
    yes = false;
    return 0;
}

// A read or write fails with a lock violation where another program holds
// a lock on the range.
int readat(handle h, void* buf, std::size_t n, std::int64_t offset, std::size_t& got) {
    got = 0;
    return retried([&] {
        OVERLAPPED o = at(offset);
        DWORD r = 0;
        if (!::ReadFile(win(h), buf, chunk(n), &r, &o)) {
            DWORD e = ::GetLastError();
            if (e == ERROR_HANDLE_EOF) return 0;  // at or past the end
            return static_cast<int>(e);
        }
        got = r;
        return 0;
    });
}

int writeat(handle h, const void* buf, std::size_t n, std::int64_t offset, std::size_t& put) {
    put = 0;
    return retried([&] {
        OVERLAPPED o = at(offset);
        DWORD w = 0;
        if (!::WriteFile(win(h), buf, chunk(n), &w, &o)) return last();
        put = w;
        return 0;
    });
}

// No copy inside the system here: the records layer copies through memory.
int copyrange(handle, std::int64_t, handle, std::int64_t, std::size_t, std::size_t& done) {
    done = 0;
    return cannot;
}

int size(handle h, std::int64_t& n) {
    LARGE_INTEGER s;
    if (!::GetFileSizeEx(win(h), &s)) return last();
    n = s.QuadPart;
    return 0;
}

int truncate(handle h, std::int64_t n) {
    FILE_END_OF_FILE_INFO eof;
    eof.EndOfFile.QuadPart = n;
    if (!::SetFileInformationByHandle(win(h), FileEndOfFileInfo, &eof, sizeof eof)) return last();
    return 0;
}

// A file system that cannot flush a directory (FAT, exFAT, a share) says
// so with one of these: the records layer takes it as nothing to do.
int sync(handle h) {
    if (::FlushFileBuffers(win(h))) return 0;
    int e = last();
    return e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED ? cannot : e;
}

int close(handle h) { return ::CloseHandle(win(h)) ? 0 : last(); }

// Write access, which FlushFileBuffers needs on a directory too. "X:" is
// what the records layer leaves of "X:/name", the directory of a file in
// the drive's root: the root, not the drive's current directory.
int opendir(const char* path, handle& h) {
    std::string p = path;
    if (!p.empty() && p.back() == ':') p += '/';  // a literal drive too
    return open(p.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS, h);
}

int remove(const char* path) {
    std::wstring w;
    if (int e = wide(path, w)) return e;
    return retried([&] { return ::DeleteFileW(w.c_str()) ? 0 : last(); },
                   [&] { return lastingdenial(w); });
}

// Every byte a file can hold, and more: the range from 0 up to the scan
// lock's byte, far past any record. Locks on Windows also bar other
// handles' reads and writes in the range, which the records layer never
// makes without the lock. An earlier build's lock runs to the end of 64-bit
// offsets, over the scan lock's byte too: against it, it is the stricter.
constexpr std::int64_t scanbyte = std::int64_t{1} << 62;

namespace {
// Never waited for here: a wait inside LockFileEx could not be ended.
int lockrange(handle h, int how, std::int64_t start, std::int64_t length) {
    OVERLAPPED o = at(start);
    auto n = static_cast<std::uint64_t>(length);
    DWORD low = static_cast<DWORD>(n), high = static_cast<DWORD>(n >> 32);
    DWORD flags = (how > 0 ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    BOOL ok = how < 0 ? ::UnlockFileEx(win(h), 0, low, high, &o) : ::LockFileEx(win(h), flags, 0, low, high, &o);
    return ok ? 0 : last();
}
}  // namespace

int lock(handle h, bool exclusive) { return lockrange(h, exclusive ? 1 : 0, 0, scanbyte); }
int unlock(handle h) { return lockrange(h, -1, 0, scanbyte); }
int scanlock(handle h, bool exclusive) { return lockrange(h, exclusive ? 1 : 0, scanbyte, 1); }
int scanunlock(handle h) { return lockrange(h, -1, scanbyte, 1); }

// One call for the size and the time of the last write.
int stampof(handle h, stamp& s) {
    BY_HANDLE_FILE_INFORMATION i;
    if (!::GetFileInformationByHandle(win(h), &i)) return last();
    s.size = static_cast<std::int64_t>((std::uint64_t{i.nFileSizeHigh} << 32) | i.nFileSizeLow);
    s.written = static_cast<std::int64_t>((std::uint64_t{i.ftLastWriteTime.dwHighDateTime} << 32) |
                                          i.ftLastWriteTime.dwLowDateTime);
    s.changed = 0;
    return 0;
}

namespace {

int info(handle h, BY_HANDLE_FILE_INFORMATION& id) {
    return ::GetFileInformationByHandle(win(h), &id) ? 0 : last();
}

}  // namespace

int links(handle h, std::int64_t& n) {
    BY_HANDLE_FILE_INFORMATION i;
    if (int e = info(h, i)) return e;
    n = i.nNumberOfLinks;
    return 0;
}

namespace {

// FILE_ID_INFO: the 64-bit volume serial number and the 128-bit file id.
struct idinfo {
    ULONGLONG volume;
    BYTE id[16];
};
constexpr auto fileidinfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);  // FileIdInfo

// Whether h's file system gives each file an id of its own: FAT and exFAT
// give that of its directory entry, which a new file may have once the old
// one is gone (BY_HANDLE_FILE_INFORMATION's remarks).
bool uniqueids(handle h) {
    wchar_t name[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationByHandleW(win(h), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
        return true;
    auto is = [&](const wchar_t* fs) {
        return ::CompareStringOrdinal(name, -1, fs, -1, TRUE) == CSTR_EQUAL;
    };
    return !is(L"FAT") && !is(L"FAT12") && !is(L"FAT16") && !is(L"FAT32") && !is(L"exFAT");
}

// Where ids are not the file's own, its creation and write times and its
// size stand beside the id: a new file given the old one's entry differs in
// them. The same file written by another process between two looks is then
// taken for another, which only costs the scan its place.
int dated(handle h, fileid& id) {
    FILE_BASIC_INFO b;
    LARGE_INTEGER n;
    if (!::GetFileInformationByHandleEx(win(h), FileBasicInfo, &b, sizeof b) || !::GetFileSizeEx(win(h), &n))
        return last();
    auto mix = [&](std::uint64_t v) { id.high = (id.high ^ v) * 0x100000001b3ull; };
    mix(static_cast<std::uint64_t>(b.CreationTime.QuadPart));
    mix(static_cast<std::uint64_t>(b.LastWriteTime.QuadPart));
    mix(static_cast<std::uint64_t>(n.QuadPart));
    return 0;
}

}  // namespace

// By volume serial number and the 128-bit file id (Windows 8 and later):
// the 64-bit file index is not unique on ReFS, and on FAT follows the
// directory entry. Where that is refused, by the 32-bit serial number and
// the 64-bit index. A file system gives one or the other for all its files.
// On FAT and exFAT, the times and the size too (dated()).
int identity(handle h, fileid& id) {
    idinfo x;
    if (::GetFileInformationByHandleEx(win(h), fileidinfo, &x, sizeof x)) {
        std::uint64_t lo = 0, hi = 0;
        std::memcpy(&lo, x.id, 8);
        std::memcpy(&hi, x.id + 8, 8);
        id = {x.volume, lo, hi};
    } else {
        BY_HANDLE_FILE_INFORMATION i;
        if (int e = info(h, i)) return e;
        id = {i.dwVolumeSerialNumber,
              static_cast<std::uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow, 0};
    }
    return uniqueids(h) ? 0 : dated(h, id);
}

int same(handle h, const char* path, bool& same) {
    fileid mine, named;
    if (int e = identity(h, mine)) return e;
    handle other = none;
    // Attributes alone, for dated(): no other handle's sharing stands in the way.
    if (int e = open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, other)) {
        if (!missing(e)) return e;
        same = false;
        return 0;
    }
    int e = identity(other, named);
    ::CloseHandle(win(other));
    if (e) return e;
    same = mine == named;
    return 0;
}

namespace {

// A name with no directory in it: it is found in the current directory, and
// the records layer names the files beside it as it does on POSIX.
bool bare(const char* path) { return std::strpbrk(path, "/\\:") == nullptr; }

// \\?\UNC\server\share\... is //server/share/...; \\?\C:\... is C:/...:
// in UTF-8 with '/' between the parts, so that the directory is found as on
// POSIX.
// A path that was given with the prefix keeps it (`literal`), with '/'
// between its parts all the same: it is taken as it is (see normal()).
int utf8path(std::wstring full, std::string& target, bool literal = false) {
    if (!literal && full.rfind(L"\\\\?\\UNC\\", 0) == 0)
        full.replace(0, 8, L"\\\\");
    else if (!literal && full.rfind(L"\\\\?\\", 0) == 0)
        full.erase(0, 4);
    int b = ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), nullptr,
                                  0, nullptr, nullptr);
    if (b <= 0) return last();
    target.assign(static_cast<std::size_t>(b), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), target.data(), b,
                          nullptr, nullptr);
    for (std::size_t i = literal ? 4 : 0; i < target.size(); ++i)
        if (target[i] == '\\') target[i] = '/';
    return 0;
}

}  // namespace

// A symbolic link (a reparse point) leads to the file's final name; a path
// with a directory in it, however typed ("sub\\x.dat", "Z:x.dat",
// "..\\x.dat."), to its full path: the directory the records layer syncs is
// then the one that holds the file.
int resolve(const char* path, std::string& target) {
    std::wstring w;
    if (int e = wide(path, w)) return e;
    DWORD attr = ::GetFileAttributesW(w.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return last();
    if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (bare(path)) {
            target = path;
            return 0;
        }
        return utf8path(w, target, winpaths::literal(std::string_view(path)));
    }
    handle h = none;
    if (int e = open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, h)) return e;
    std::wstring full(pathmax, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(win(h), full.data(), pathmax, FILE_NAME_NORMALIZED);
    // Longer than any path the calls take: said as such.
    int e = n == 0 ? last() : n >= pathmax ? ERROR_FILENAME_EXCED_RANGE : 0;
    ::CloseHandle(win(h));
    if (e) return e;
    full.resize(n);
    return utf8path(full, target, winpaths::literal(std::string_view(path)));
}

int regular(handle h, bool& yes) {
    BY_HANDLE_FILE_INFORMATION id;
    if (::GetFileType(win(h)) != FILE_TYPE_DISK) {
        yes = false;
        return 0;
    }
    if (int e = info(h, id)) return e;
    yes = !(id.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    return 0;
}

bool missing(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool unsupported(int code) { return code == cannot; }

bool denied(int code) { return code == ERROR_ACCESS_DENIED; }

bool readonlyfs(int code) { return code == ERROR_WRITE_PROTECT; }

// Another program's handle on it too: held without delete sharing, it
// cannot be removed; held with it, its name stays until that handle is
// closed, and nothing can be created there (a link that leads nowhere is
// met so as well).
bool inway(int code) {
    return denied(code) || code == ERROR_DIRECTORY || code == ERROR_DIR_NOT_EMPTY ||
           code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_INVALID_NAME || code == isdirectory ||
           code == ERROR_SHARING_VIOLATION || code == ERROR_FILE_EXISTS ||
           code == ERROR_ALREADY_EXISTS;
}

// What a rename over a file that another handle holds open meets: the
// sharing of that handle, or a delete it does not share.
bool heldopen(int code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_LOCK_VIOLATION;
}

bool nolocks(int code) { return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION; }

bool busy(int code) { return code == ERROR_LOCK_VIOLATION; }

bool sharing(int code) { return code == ERROR_SHARING_VIOLATION; }

// The system's own words, in UTF-8, on one line and without the full stop
// that ends them.
std::string text(int code) {
    if (code == isdevice) return "a device, not a file on disk";
    if (code == isstream) return "a stream of a file, not a file of its own";
    if (code == isdirectory) return "a directory, not a file";
    if (code == isquoted)
        return "the quotes are part of the name; give the path without them (cmd's "
               "set keeps them: set EMP_FILE=C:\\dir\\EMP.DAT)";
    wchar_t* w = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, static_cast<DWORD>(code), 0,
                               reinterpret_cast<wchar_t*>(&w), 0, nullptr);
    std::string s;
    if (n > 0) {
        int b = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr,
                                      nullptr);
        s.resize(static_cast<std::size_t>(b > 0 ? b : 0));
        if (b > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), b, nullptr,
                                  nullptr);
    }
    if (w) ::LocalFree(w);
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) s = "error " + std::to_string(code);
    return s;
}

bool samename(std::string_view a, std::string_view b) {
    auto w = [](std::string_view s) {
        int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
        std::wstring r(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
        if (n > 0)
            ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), r.data(), n);
        return r;
    };
    std::wstring x = w(a), y = w(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

// Called on the control handler's own thread; the buffer is as long as any
// path the system takes, and static so that nothing is allocated there.
void dropnow(const char* path) {
    static wchar_t w[pathmax], scratch[pathmax];
    if (normal(path, w, scratch, pathmax) == 0) ::DeleteFileW(w);
}

// Windows has no stopping of processes.
void holdstops(bool) {}

}  // namespace files
