// How the Windows backend reads a full path (one that GetFullPathNameW has
// made): whether it names a file on disk, a device or a stream of a file,
// and the form the calls are given. Plain functions of the text, with no
// call into the system, so that the POSIX build's tests check them too: a
// real device or a long path of a real Windows is not at hand under Wine.
#pragma once

#include <cstddef>
#include <string_view>

namespace winpaths {

// What a name is, to the data file's backend: only a file on disk is ever
// a data file.
enum class kind { disk, device, stream };

template <class C>
constexpr bool slash(C c) {
    return c == C('/') || c == C('\\');
}

template <class C>
constexpr C upper(C c) {
    return c >= C('a') && c <= C('z') ? C(c - 32) : c;
}

// The last part of a path, after its last separator.
template <class C>
constexpr std::basic_string_view<C> lastpart(std::basic_string_view<C> p) {
    std::size_t i = p.size();
    while (i > 0 && !slash(p[i - 1])) --i;
    return p.substr(i);
}

// A name the system keeps for a device in every directory: CON, PRN, AUX,
// NUL, COM1-9, LPT1-9 (and their superscript-digit forms), CONIN$ and
// CONOUT$, in any case, with or without an extension or trailing blanks.
// Newer systems take fewer of them as devices; all are refused here alike,
// so that a data file never depends on the version of Windows.
template <class C>
constexpr bool reserved(std::basic_string_view<C> part) {
    std::size_t n = 0;
    while (n < part.size() && part[n] != C('.') && part[n] != C(':')) ++n;
    while (n > 0 && part[n - 1] == C(' ')) --n;
    auto is = [&](std::string_view w) {
        if (n != w.size()) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (upper(part[i]) != C(w[i])) return false;
        return true;
    };
    if (is("CON") || is("PRN") || is("AUX") || is("NUL") || is("CONIN$") || is("CONOUT$"))
        return true;
    if (n != 4) return false;
    bool com = upper(part[0]) == C('C') && upper(part[1]) == C('O') && upper(part[2]) == C('M');
    bool lpt = upper(part[0]) == C('L') && upper(part[1]) == C('P') && upper(part[2]) == C('T');
    // 1-9, and the superscripts one, two and three (U+00B9, U+00B2, U+00B3)
    auto d = static_cast<unsigned long>(part[3]);
    bool digit = (d >= '1' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    return (com || lpt) && digit;
}

// A path with the "\\?\" prefix, which the system takes as it is: no part
// made over, a trailing dot or blank kept, nothing resolved against the
// current directory. Only with '\\' in the prefix: "//?/" is made over.
template <class C>
constexpr bool literal(std::basic_string_view<C> p) {
    return p.size() >= 4 && p[0] == C('\\') && p[1] == C('\\') && p[2] == C('?') && p[3] == C('\\');
}

// What a rename by handle (FILE_RENAME_INFO, its RootDirectory NULL, as
// its documentation has it) is given to put the file at `from` in place of
// the one at `to`, both full paths: whether they are in one directory, all
// such a rename is used for, and the new name, which is `to` whole. A name
// that is no full path would be resolved against the process's current
// directory, wherever the file is: a last part alone would move it there.
template <class C>
struct renaming {
    bool onedirectory;
    std::basic_string_view<C> name;
};

template <class C>
constexpr renaming<C> renamefor(std::basic_string_view<C> from, std::basic_string_view<C> to) {
    std::size_t f = from.size() - lastpart(from).size(), t = to.size() - lastpart(to).size();
    return {from.substr(0, f) == to.substr(0, t), to};
}

// The length of what leads a full path before its first name: "C:\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\.\".
template <class C>
constexpr std::size_t rootlength(std::basic_string_view<C> p) {
    // past the server's name and the share's, from i
    auto share = [&](std::size_t i) {
        for (int parts = 0; parts < 2; ++parts) {
            while (i < p.size() && !slash(p[i])) ++i;
            if (i < p.size()) ++i;
        }
        return i;
    };
    if (p.size() >= 4 && slash(p[0]) && slash(p[1]) && (p[2] == C('?') || p[2] == C('.')) &&
        slash(p[3])) {
        auto rest = p.substr(4);
        if (rest.size() >= 4 && upper(rest[0]) == C('U') && upper(rest[1]) == C('N') &&
            upper(rest[2]) == C('C') && slash(rest[3]))
            return share(8);
        if (rest.size() >= 2 && rest[1] == C(':')) return 4 + (rest.size() > 2 ? 3 : 2);
        return 4;
    }
    if (p.size() >= 2 && p[1] == C(':')) return p.size() > 2 && slash(p[2]) ? 3 : 2;
    if (p.size() >= 2 && slash(p[0]) && slash(p[1])) return share(2);
    return 0;
}

// What the full path names. The device namespace (\\.\) and a reserved name
// as the last part are devices; a colon in the last part, past the root,
// names a stream of a file (EMP.DAT:stream, EMP.DAT::$DATA).
template <class C>
constexpr kind classify(std::basic_string_view<C> full) {
    if (full.size() >= 4 && slash(full[0]) && slash(full[1]) && full[2] == C('.') &&
        slash(full[3]))
        return kind::device;
    std::size_t root = rootlength(full);
    auto rest = full.substr(root);
    auto last = lastpart(rest);
    if (reserved(last)) return kind::device;
    if (last.find(C(':')) != std::basic_string_view<C>::npos) return kind::stream;
    return kind::disk;
}

// The longest path the calls take without the long-path prefix: MAX_PATH,
// less the room a directory's path must leave for an 8.3 name.
inline constexpr std::size_t plainmax = 260 - 12;

template <class C>
inline constexpr C drivelead[] = {C('\\'), C('\\'), C('?'), C('\\'), 0};
template <class C>
inline constexpr C unclead[] = {C('\\'), C('\\'), C('?'), C('\\'), C('U'), C('N'), C('C'), C('\\'), 0};

// The prefix a full path needs for the calls: none when it is short or has
// one already, "\\?\" before a drive's path, "\\?\UNC\" in place of the
// leading "\\" of a share's. Its separators are '\\' already, as
// GetFullPathNameW leaves them, which that form needs.
template <class C>
constexpr std::basic_string_view<C> prefixfor(std::basic_string_view<C> full, std::size_t& drop) {
    drop = 0;
    const std::basic_string_view<C> none, drive = drivelead<C>, unc = unclead<C>;
    if (full.size() < plainmax) return none;
    if (full.size() >= 3 && full[1] == C(':') && slash(full[2])) return drive;
    if (full.size() >= 3 && slash(full[0]) && slash(full[1]) && full[2] != C('?') &&
        full[2] != C('.')) {
        drop = 2;
        return unc;
    }
    return none;
}

}  // namespace winpaths
