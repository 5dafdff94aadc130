// Files on Windows: CreateFileW handles, ReadFile and WriteFile at an
// offset, FlushFileBuffers, MoveFileExW.
//
// Every handle lets others read, write and delete (and so rename) the file
// while it is open, and none is inherited by child processes. Paths are
// UTF-8 and are widened for the calls. Error codes are GetLastError()'s.

#include "files.hpp"

#include <windows.h>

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

// path in UTF-16; false when it is no UTF-8. Fits a fixed buffer, so that it
// is safe in a control handler too.
bool widen(const char* path, wchar_t* out, int cap) {
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, cap) > 0;
}

constexpr int pathmax = 32768;

std::wstring wide(const char* path) {
    std::wstring w(pathmax, L'\0');
    if (!widen(path, w.data(), pathmax)) return {};
    w.resize(std::char_traits<wchar_t>::length(w.c_str()));
    return w;
}

int open(const char* path, DWORD access, DWORD how, DWORD flags, handle& h) {
    std::wstring w = wide(path);
    if (w.empty()) return ERROR_INVALID_NAME;
    // No security attributes: the handle is not inherited.
    HANDLE r = ::CreateFileW(w.c_str(), access, shareall, nullptr, how, flags, nullptr);
    if (r == INVALID_HANDLE_VALUE) return last();
    h = reinterpret_cast<handle>(r);
    return 0;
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

int create(const char* path, handle& h) {
    // CREATE_NEW fails on anything at the name, a link included.
    return open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, h);
}

// Files have no permission bits here; a new file takes its access rights
// from the directory, as EMP.DAT did when it was made.
// A reparse point at the name is opened itself, never followed, and is then
// turned away as denied().
int openold(const char* path, handle& h) {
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

int copymode(handle, handle) { return 0; }

// A new file takes the permissions its directory hands down; the old file's
// owner is not given to it here.
int keepowner(handle, handle) { return 0; }

int readat(handle h, void* buf, std::size_t n, std::int64_t offset, std::size_t& got) {
    got = 0;
    OVERLAPPED o = at(offset);
    DWORD r = 0;
    if (!::ReadFile(win(h), buf, chunk(n), &r, &o)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_HANDLE_EOF) return 0;  // at or past the end
        return static_cast<int>(e);
    }
    got = r;
    return 0;
}

int writeat(handle h, const void* buf, std::size_t n, std::int64_t offset, std::size_t& put) {
    put = 0;
    OVERLAPPED o = at(offset);
    DWORD w = 0;
    if (!::WriteFile(win(h), buf, chunk(n), &w, &o)) return last();
    put = w;
    return 0;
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

int sync(handle h) { return ::FlushFileBuffers(win(h)) ? 0 : last(); }

int close(handle h) { return ::CloseHandle(win(h)) ? 0 : last(); }

// Write access, which FlushFileBuffers needs on a directory too.
int opendir(const char* path, handle& h) {
    return open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, h);
}

int remove(const char* path) {
    std::wstring w = wide(path);
    if (w.empty()) return ERROR_INVALID_NAME;
    return ::DeleteFileW(w.c_str()) ? 0 : last();
}

// Never ReplaceFileW: it moves the old file away first, so that for a moment
// there is no file at `to`, and on failure it may leave its own behind.
int replace(const char* from, const char* to) {
    std::wstring f = wide(from), t = wide(to);
    if (f.empty() || t.empty()) return ERROR_INVALID_NAME;
    if (!::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last();
    return 0;
}

// The whole file, however long it grows: the range from 0 to the end of
// 64-bit offsets. Locks on Windows also bar other handles' reads and writes
// in the range, which the records layer never makes without the lock.
int lock(handle h, bool exclusive) {
    OVERLAPPED o = at(0);
    DWORD how = exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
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

// By volume serial number and file index.
int identity(handle h, fileid& id) {
    BY_HANDLE_FILE_INFORMATION i;
    if (int e = info(h, i)) return e;
    id = {i.dwVolumeSerialNumber,
          static_cast<std::uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow};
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
    int e = n == 0 || n >= pathmax ? last() : 0;
    ::CloseHandle(win(h));
    if (e) return e;
    full.resize(n);
    if (full.rfind(L"\\\\?\\", 0) == 0) full.erase(0, 4);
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

// What a rename over a file that another handle holds open meets: the
// sharing of that handle, or a delete it does not share.
bool busy(int code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_LOCK_VIOLATION;
}

bool nolocks(int code) { return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION; }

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

void dropnow(const char* path) {
    static wchar_t w[MAX_PATH];
    if (widen(path, w, MAX_PATH)) ::DeleteFileW(w);
}

// Windows has no stopping of processes.
void holdstops(bool) {}

}  // namespace files
