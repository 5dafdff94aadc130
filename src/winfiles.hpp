// What the parts of the Windows file backend share (files_windows.cpp,
// rename_windows.cpp): handles, codes, paths as the calls take them, and the
// retry of a call that another program's handle stands in the way of for a
// moment. Included by those files only.
#pragma once

#include <windows.h>

#include <string>

#include "files.hpp"

namespace files::backend {

inline HANDLE win(handle h) { return reinterpret_cast<HANDLE>(h); }

// Every handle lets others read, write and delete (and so rename) the file.
inline constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline int last() {
    int e = static_cast<int>(::GetLastError());
    return e ? e : ERROR_GEN_FAILURE;
}

// The longest path the system takes, in UTF-16 units, with room for the
// long-path prefix and the terminating zero.
inline constexpr int pathmax = 32768 + 8;

// Codes of this backend's own, in the range the system leaves to
// applications: a name that is no file on disk, a directory where a file
// was to be, a name that carries its quotes.
inline constexpr int isdevice = 0x20000001, isstream = 0x20000002, isdirectory = 0x20000003,
                     isquoted = 0x20000004;

// path, UTF-8, as the calls take it, into out (cap units), through scratch
// (as many); 0 or why not (files_windows.cpp). No allocation.
int normal(const char* path, wchar_t* out, wchar_t* scratch, int cap);

// The same into a string; 0 or why not.
int wide(const char* path, std::wstring& w);

// What another program's handle on the file answers for a moment.
inline bool momentary(int e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; }

// call(), again while it fails for a moment, for about 1.5 s in all. A
// denied access is tried again only where it can come from another
// process's handle: lasting() says when it cannot. Where `sharing` is
// false, a sharing violation comes back at once, for the caller to wait
// out as it sees fit.
template <class Call, class Lasting>
int retried(Call call, Lasting lasting, bool sharing = true) {
    DWORD wait = 10, waited = 0;
    for (;;) {
        int e = call();
        if (!sharing && e == ERROR_SHARING_VIOLATION) return e;
        bool again = momentary(e) || (e == ERROR_ACCESS_DENIED && !lasting());
        if (!again || waited >= 1500) return e;
        ::Sleep(wait);
        waited += wait;
        if (wait < 200) wait *= 2;
    }
}

template <class Call>
int retried(Call call) {
    return retried(call, [] { return true; });
}

}  // namespace files::backend
