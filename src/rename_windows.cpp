// The delete's rename on Windows: by handle with POSIX semantics where the
// system has it, else MoveFileExW (files.hpp: replace(), moveover()).
#include "files.hpp"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "winfiles.hpp"
#include "winpaths.hpp"

namespace files {

using namespace backend;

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

// A handle that closes itself.
struct owned {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~owned() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

// Opens w with `access`, and again while another handle stands in the way
// for a moment, as every other open is (a scanner that has the new file
// open the moment it is made).
int opened(const std::wstring& w, DWORD access, owned& o) {
    return retried([&] {
        o.h = ::CreateFileW(w.c_str(), access, shareall, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
        return o.h == INVALID_HANDLE_VALUE ? last() : 0;
    });
}

// The rename by handle with POSIX semantics: the old file's name goes at
// once, even where others hold it open (with delete sharing, as this
// program's handles and most others do). Only within one directory, which
// is all a replacement does; the new name is the full path, which cannot
// be resolved anywhere but beside the file (winpaths::renamefor()).
int renameposix(const std::wstring& f, const std::wstring& t) {
    auto r = winpaths::renamefor(std::wstring_view(f), std::wstring_view(t));
    if (!r.onedirectory) return ERROR_NOT_SAME_DEVICE;
    owned file;
    if (int e = opened(f, DELETE | SYNCHRONIZE, file)) return e;
    std::size_t bytes = r.name.size() * sizeof(WCHAR);
    std::string room(offsetof(renameinfo, name) + bytes + sizeof(WCHAR), '\0');
    auto* info = reinterpret_cast<renameinfo*>(room.data());
    info->flags = replaceifexists | posixsemantics;
    info->root = nullptr;
    info->length = static_cast<DWORD>(bytes);
    std::memcpy(info->name, r.name.data(), bytes);
    BOOL ok = ::SetFileInformationByHandle(file.h, renameex, info, static_cast<DWORD>(room.size()));
    return ok ? 0 : last();
}

// What the rename by handle answers where the system or the file system
// does not have it (before Windows 10 1809, file systems other than NTFS,
// Wine: "The parameter is incorrect"), or where it cannot make this one.
bool norenameex(int e) {
    return e == ERROR_INVALID_PARAMETER || e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED ||
           e == ERROR_CALL_NOT_IMPLEMENTED || e == ERROR_NOT_SAME_DEVICE;
}

}  // namespace

// Never ReplaceFileW: it moves the old file away first, so that for a moment
// there is no file at `to`, and on failure it may leave its own behind.
// The rename by handle with POSIX semantics replaces the file even where
// handles are open on it (with delete sharing, as this program's are), so
// the caller keeps its own, and its lock, until the rename is done. Where
// the system has no such rename, `cannot`: then moveover().
//
// Neither is tried again when it fails: after moveover(), the caller has let
// go of the old file's lock to make the rename possible, and another emp that
// takes it meanwhile may write to the old file, which a later rename would
// drop.
int replace(const char* from, const char* to) {
    std::wstring f, t;
    if (int e = wide(from, f)) return e;
    if (int e = wide(to, t)) return e;
    int e = renameposix(f, t);
    return norenameex(e) ? cannot : e;
}

// MoveFileExW, which cannot replace a file that is open anywhere.
int moveover(const char* from, const char* to) {
    std::wstring f, t;
    if (int e = wide(from, f)) return e;
    if (int e = wide(to, t)) return e;
    if (!::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last();
    return 0;
}

}  // namespace files
