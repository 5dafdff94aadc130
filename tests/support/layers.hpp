// A table of file calls laid over the platform's own (records::faults::layer):
// it notes the name of each call the records layer makes, and can play a file
// system that cannot copy inside the kernel.
#pragma once

#include <string>
#include <vector>

#include "files.hpp"

namespace testing_support::layers {

// Entries are the member names, except that a lock carries its mode, mark with false reads
// "unmark", scanunlock reads "scan unlock" and stampof reads "stamp". A test comparing whole
// sequences must use these spellings. The list grows until reset().
inline std::vector<std::string> made;  // the calls, in order
// Looked at on each copyrange, so a test can switch it between two calls without laying the table
// again.
inline bool kernelcopy = true;         // false: copyrange says it cannot

// Both variables outlive a test, so call this before each sequence to be checked. It neither lays
// the table nor takes it off; records::faults::layer does that.
inline void reset() {
    made.clear();
    kernelcopy = true;
}

// Filled by name, so that two members of one type cannot be swapped unseen.
inline constexpr files::ops watched = {
    .openrw = [](const char* p, files::handle& h) { made.push_back("openrw"); return files::native.openrw(p, h); },
    .openread = [](const char* p, files::handle& h) {
        // Noted before the real call, so an open that fails is listed too. A failure injected by
        // arm() returns above this table and leaves no entry, except for close, which is still
        // passed down.
        made.push_back("openread");
        return files::native.openread(p, h);
    },
    .openold = [](const char* p, files::handle& h) { made.push_back("openold"); return files::native.openold(p, h); },
    .create = [](const char* p, files::handle& h) { made.push_back("create"); return files::native.create(p, h); },
    .opennolink = [](const char* p, files::handle& h) {
        made.push_back("opennolink");
        return files::native.opennolink(p, h);
    },
    .copymode = [](files::handle a, files::handle b) { made.push_back("copymode"); return files::native.copymode(a, b); },
    .keepowner = [](files::handle a, files::handle b) {
        made.push_back("keepowner");
        return files::native.keepowner(a, b);
    },
    .keepattrs = [](files::handle a, files::handle b) {
        made.push_back("keepattrs");
        return files::native.keepattrs(a, b);
    },
    .mark = [](files::handle h, bool on) { made.push_back(on ? "mark" : "unmark"); return files::native.mark(h, on); },
    .ours = [](const char* p, bool& yes) { made.push_back("ours"); return files::native.ours(p, yes); },
    .links = [](files::handle h, std::int64_t& n) { made.push_back("links"); return files::native.links(h, n); },
    .readat = [](files::handle h, void* b, std::size_t n, std::int64_t at, std::size_t& got) {
        // Offset and length are not kept: a range read in three calls gives three equal entries.
        made.push_back("readat");
        return files::native.readat(h, b, n, at, got);
    },
    .writeat = [](files::handle h, const void* b, std::size_t n, std::int64_t at, std::size_t& put) {
        // A write cut by shorten() arrives here already halved, and a one-byte one not at all,
        // since half of it is no bytes.
        made.push_back("writeat");
        return files::native.writeat(h, b, n, at, put);
    },
    .copyrange = [](files::handle f, std::int64_t at, files::handle t, std::int64_t to, std::size_t n,
                    std::size_t& done) {
        // Noted even when the copy is then refused, so a test can see that it was tried before any
        // other way of copying.
        made.push_back("copyrange");
        // The refusal below never reaches the platform's call, so the count is zeroed here;
        // otherwise the caller would read whatever it held before.
        done = 0;
        return kernelcopy ? files::native.copyrange(f, at, t, to, n, done) : files::cannot;
    },
    .size = [](files::handle h, std::int64_t& n) { made.push_back("size"); return files::native.size(h, n); },
    .truncate = [](files::handle h, std::int64_t n) { made.push_back("truncate"); return files::native.truncate(h, n); },
    .sync = [](files::handle h) { made.push_back("sync"); return files::native.sync(h); },
    .close = [](files::handle h) { made.push_back("close"); return files::native.close(h); },
    .opendir = [](const char* p, files::handle& h) { made.push_back("opendir"); return files::native.opendir(p, h); },
    .remove = [](const char* p) { made.push_back("remove"); return files::native.remove(p); },
    .replace = [](const char* a, const char* b) { made.push_back("replace"); return files::native.replace(a, b); },
    .moveover = [](const char* a, const char* b) { made.push_back("moveover"); return files::native.moveover(a, b); },
    .lock = [](files::handle h, bool x) {
        // The mode is in the entry, so a test can tell a shared lock from an exclusive one by the
        // list alone.
        made.push_back(x ? "lock exclusive" : "lock shared");
        return files::native.lock(h, x);
    },
    .unlock = [](files::handle h) { made.push_back("unlock"); return files::native.unlock(h); },
    .scanlock = [](files::handle h, bool x) {
        // Worded apart from the plain lock's entries, so that the order in which the two locks are
        // taken can be checked.
        made.push_back(x ? "scan lock exclusive" : "scan lock shared");
        return files::native.scanlock(h, x);
    },
    .scanunlock = [](files::handle h) { made.push_back("scan unlock"); return files::native.scanunlock(h); },
    .same = [](files::handle h, const char* p, bool& same) {
        made.push_back("same");
        return files::native.same(h, p, same);
    },
    .identity = [](files::handle h, files::fileid& id) {
        made.push_back("identity");
        // The identity and the result code pass back unchanged; copyrange alone can answer
        // differently from the platform.
        return files::native.identity(h, id);
    },
    .resolve = [](const char* p, std::string& t) { made.push_back("resolve"); return files::native.resolve(p, t); },
    .regular = [](files::handle h, bool& yes) { made.push_back("regular"); return files::native.regular(h, yes); },
    .stampof = [](files::handle h, files::stamp& s) { made.push_back("stamp"); return files::native.stampof(h, s); },
};

}  // namespace testing_support::layers
