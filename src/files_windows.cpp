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
int copymode(handle, handle) { return 0; }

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

bool missing(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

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

}  // namespace files
