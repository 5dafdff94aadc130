// Files on Windows: CreateFileW handles, ReadFile and WriteFile at an
// offset, FlushFileBuffers, a rename by handle or MoveFileExW.
//
// Every handle lets others read, write and delete (and so rename) the file
// while it is open, and none is inherited by child processes. Paths are
// UTF-8 and are widened for the calls; a long absolute one is given the
// \\?\ prefix, so that no call is held to MAX_PATH. Error codes are
// GetLastError()'s.
//
// Other programs (a virus scanner, the search indexer, a backup or sync
// agent) open files for a moment, some without sharing them: a call that
// meets their handle (a sharing or lock violation, or access denied) is
// tried again for about a second and a half before its failure is told.

#include "files.hpp"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace files {

const int ioerror = ERROR_IO_DEVICE;
const int nospace = ERROR_DISK_FULL;
const int badcall = ERROR_INVALID_PARAMETER;
const int cannot = ERROR_NOT_SUPPORTED;

// A file that is open anywhere cannot be replaced here.
const bool replaceheld = false;

namespace {

HANDLE win(handle h) { return reinterpret_cast<HANDLE>(h); }

constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Largest count handed to one ReadFile or WriteFile.
constexpr std::size_t chunkmax = std::size_t{1} << 30;

int last() {
    int e = static_cast<int>(::GetLastError());
    return e ? e : ERROR_GEN_FAILURE;
}

// The longest path the system takes, in UTF-16 units, with room for the
// long-path prefix and the terminating zero.
constexpr int pathmax = 32768 + 8;

// path in UTF-16 into out (cap units); false when it is no UTF-8 or too
// long. An absolute path (C:/..., //server/share/...) too long for the
// plain form gets the prefix that lifts MAX_PATH, with '\\' between its
// parts, as that form needs. No allocation, so that it is safe in a control
// handler too.
bool widen(const char* path, wchar_t* out, int cap) {
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, cap);
    if (n <= 0) return false;
    int len = n - 1;
    if (len < MAX_PATH - 12) return true;
    auto slash = [](wchar_t c) { return c == L'/' || c == L'\\'; };
    const wchar_t* lead = nullptr;
    int skip = 0;
    if (len >= 3 && out[1] == L':' && slash(out[2])) {
        lead = L"\\\\?\\";
    } else if (len >= 3 && slash(out[0]) && slash(out[1]) && out[2] != L'?' && out[2] != L'.') {
        lead = L"\\\\?\\UNC\\";
        skip = 2;
    } else {
        return true;  // relative, or prefixed already
    }
    int extra = static_cast<int>(std::char_traits<wchar_t>::length(lead)) - skip;
    if (n + extra > cap) return false;
    for (int i = n - 1; i >= skip; --i) {
        wchar_t c = out[i];
        out[i + extra] = c == L'/' ? L'\\' : c;
    }
    for (int i = 0; lead[i]; ++i) out[i] = lead[i];
    return true;
}

std::wstring wide(const char* path) {
    std::wstring w(pathmax, L'\0');
    if (!widen(path, w.data(), pathmax)) return {};
    w.resize(std::char_traits<wchar_t>::length(w.c_str()));
    return w;
}

// What another program's handle on the file answers for a moment.
bool momentary(int e) {
    return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
}

// call(), again while it fails for a moment, for about 1.5 s in all.
template <class Call>
int retried(Call call) {
    DWORD wait = 10, waited = 0;
    for (;;) {
        int e = call();
        if (!momentary(e) || waited >= 1500) return e;
        ::Sleep(wait);
        waited += wait;
        if (wait < 200) wait *= 2;
    }
}

int open(const char* path, DWORD access, DWORD how, DWORD flags, handle& h) {
    std::wstring w = wide(path);
    if (w.empty()) return ERROR_INVALID_NAME;
    return retried([&] {
        // No security attributes: the handle is not inherited.
        HANDLE r = ::CreateFileW(w.c_str(), access, shareall, nullptr, how, flags, nullptr);
        if (r == INVALID_HANDLE_VALUE) return last();
        h = reinterpret_cast<handle>(r);
        return 0;
    });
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
    return open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, h);
}

int openread(const char* path, handle& h) {
    return open(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, h);
}

int openold(const char* path, handle& h) {
    return open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, h);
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

// Files have no permission bits here; a new file takes its access rights
// from the directory, as EMP.DAT did when it was made.
int copymode(handle, handle) { return 0; }

// A new file takes the permissions its directory hands down; the old file's
// owner is not given to it here.
int keepowner(handle, handle) { return 0; }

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

// Write access, which FlushFileBuffers needs on a directory too.
int opendir(const char* path, handle& h) {
    return open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, h);
}

int remove(const char* path) {
    std::wstring w = wide(path);
    if (w.empty()) return ERROR_INVALID_NAME;
    return retried([&] { return ::DeleteFileW(w.c_str()) ? 0 : last(); });
}

namespace {

// FILE_RENAME_INFO as Windows 10 1809 and later read it for
// FileRenameInfoEx: flags in place of the BOOLEAN, then the same fields.
struct renameinfo {
    DWORD flags;
    HANDLE root;
    DWORD length;      // bytes of name, without its zero
    WCHAR name[1];
};
constexpr auto renameex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
constexpr DWORD replaceifexists = 0x1, posixsemantics = 0x2;

// The last part of a path, after its last '/' or '\\'.
std::size_t lastpart(const std::wstring& w) {
    std::size_t at = w.find_last_of(L"/\\");
    return at == std::wstring::npos ? 0 : at + 1;
}

// The rename by handle with POSIX semantics: the old file's name goes at
// once, even where others hold it open (with delete sharing, as this
// program's handles and most others do). Only within one directory, which
// is all a replacement does: the new name is then the last part alone.
int renameposix(const std::wstring& f, const std::wstring& t) {
    std::size_t fp = lastpart(f), tp = lastpart(t);
    if (f.compare(0, fp, t, 0, tp) != 0) return ERROR_NOT_SAME_DEVICE;
    std::wstring name = t.substr(tp);
    HANDLE h = ::CreateFileW(f.c_str(), DELETE | SYNCHRONIZE, shareall, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last();
    std::size_t bytes = name.size() * sizeof(WCHAR);
    std::string room(offsetof(renameinfo, name) + bytes + sizeof(WCHAR), '\0');
    auto* info = reinterpret_cast<renameinfo*>(room.data());
    info->flags = replaceifexists | posixsemantics;
    info->root = nullptr;
    info->length = static_cast<DWORD>(bytes);
    std::memcpy(info->name, name.c_str(), bytes + sizeof(WCHAR));
    BOOL ok = ::SetFileInformationByHandle(h, renameex, info, static_cast<DWORD>(room.size()));
    int e = ok ? 0 : last();
    ::CloseHandle(h);
    return e;
}

}  // namespace

// Never ReplaceFileW: it moves the old file away first, so that for a moment
// there is no file at `to`, and on failure it may leave its own behind.
// Where the rename by handle is refused (before Windows 10 1809, on file
// systems other than NTFS, under Wine: "The parameter is incorrect"),
// MoveFileExW, which cannot replace a file that is open anywhere.
//
// Neither is tried again when it fails: the caller has let go of the old
// file's lock to make the rename possible, and another emp that takes it
// meanwhile may write to the old file, which a later rename would drop.
int replace(const char* from, const char* to) {
    std::wstring f = wide(from), t = wide(to);
    if (f.empty() || t.empty()) return ERROR_INVALID_NAME;
    int e = renameposix(f, t);
    if (e == 0 || missing(e)) return e;
    if (!::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last();
    return 0;
}

// The whole file, however long it grows: the range from 0 to the end of
// 64-bit offsets. Locks on Windows also bar other handles' reads and writes
// in the range, which the records layer never makes without the lock.
int lock(handle h, bool exclusive) {
    OVERLAPPED o = at(0);
    // Never waited for here: a wait inside LockFileEx could not be ended.
    DWORD how = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    return ::LockFileEx(win(h), how, 0, MAXDWORD, MAXDWORD, &o) ? 0 : last();
}

int unlock(handle h) {
    OVERLAPPED o = at(0);
    return ::UnlockFileEx(win(h), 0, MAXDWORD, MAXDWORD, &o) ? 0 : last();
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

}  // namespace

// By volume serial number and the 128-bit file id (Windows 8 and later):
// the 64-bit file index is not unique on ReFS, and on FAT follows the
// directory entry. Where that is refused, by the 32-bit serial number and
// the 64-bit index. A file system gives one or the other for all its files.
int identity(handle h, fileid& id) {
    idinfo x;
    if (::GetFileInformationByHandleEx(win(h), fileidinfo, &x, sizeof x)) {
        std::uint64_t lo = 0, hi = 0;
        std::memcpy(&lo, x.id, 8);
        std::memcpy(&hi, x.id + 8, 8);
        id = {x.volume, lo, hi};
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION i;
    if (int e = info(h, i)) return e;
    id = {i.dwVolumeSerialNumber,
          static_cast<std::uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow, 0};
    return 0;
}

int same(handle h, const char* path, bool& same) {
    fileid mine, named;
    if (int e = identity(h, mine)) return e;
    handle other = none;
    if (int e = open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, other)) {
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

// A symbolic link (a reparse point) leads to the file's final name, with
// '/' between its parts so that the directory is found as on POSIX.
int resolve(const char* path, std::string& target) {
    std::wstring w = wide(path);
    if (w.empty()) return ERROR_INVALID_NAME;
    DWORD attr = ::GetFileAttributesW(w.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return last();
    if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        target = path;
        return 0;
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
    // \\?\UNC\server\share\... is //server/share/...; \\?\C:\... is C:/....
    if (full.rfind(L"\\\\?\\UNC\\", 0) == 0)
        full.replace(0, 8, L"\\\\");
    else if (full.rfind(L"\\\\?\\", 0) == 0)
        full.erase(0, 4);
    int b = ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), nullptr,
                                  0, nullptr, nullptr);
    if (b <= 0) return last();
    target.assign(static_cast<std::size_t>(b), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), target.data(), b,
                          nullptr, nullptr);
    for (char& c : target)
        if (c == '\\') c = '/';
    return 0;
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

bool inway(int code) {
    return denied(code) || code == ERROR_DIRECTORY || code == ERROR_DIR_NOT_EMPTY ||
           code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_INVALID_NAME;
}

// What a rename over a file that another handle holds open meets: the
// sharing of that handle, or a delete it does not share.
bool heldopen(int code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_LOCK_VIOLATION;
}

bool nolocks(int code) { return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION; }

bool busy(int code) { return code == ERROR_LOCK_VIOLATION; }

// The system's own words, in UTF-8, on one line and without the full stop
// that ends them.
std::string text(int code) {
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

// Called on the control handler's own thread; the buffer is as long as any
// path the system takes, and static so that nothing is allocated there.
void dropnow(const char* path) {
    static wchar_t w[pathmax];
    if (widen(path, w, pathmax)) ::DeleteFileW(w);
}

// Windows has no stopping of processes.
void holdstops(bool) {}

}  // namespace files
