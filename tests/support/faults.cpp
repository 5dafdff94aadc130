// The failure points' table (faults.hpp): each call counted, failed where a
// test armed it, else handed to the layer below. Owns nothing but the counts;
// above the platform seam, so that it is the same for every backend.
#include "faults.hpp"

#include "calls.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace records::faults {

namespace {

long countdown = 0;
long shortdown = 0;
long made = 0;
bool cutshort = false;
const files::ops* below = &files::native;

// The injected failure's code, or 0 to make the real call. `halve`, where the
// call is a write, is set when it is the one to come back short.
int injected(bool* halve = nullptr) {
    ++made;
    if (shortdown > 0 && --shortdown == 0 && halve) *halve = cutshort = true;
    return countdown > 0 && --countdown == 0 ? files::ioerror : 0;
}

// The member m of the table below, made with its own arguments; with
// `counts`, only unless it is the call a test made fail.
template <class M>
struct forward;

template <class... A>
struct forward<int (*files::ops::*)(A...)> {
    template <int (*files::ops::*m)(A...), bool counts>
    static int call(A... a) {
        if (counts) {
            if (int e = injected()) return e;
        }
        return (below->*m)(a...);
    }
};

template <auto m, bool counts>
inline constexpr auto via = forward<decltype(m)>::template call<m, counts>;

// Every call of the table below, counted or not.
// Filled by name, so that two members of one type cannot be swapped unseen.
template <bool counts>
constexpr files::ops through() {
    return {
        .openrw = via<&files::ops::openrw, counts>,
        .openread = via<&files::ops::openread, counts>,
        .openold = via<&files::ops::openold, counts>,
        .create = via<&files::ops::create, counts>,
        .opennolink = via<&files::ops::opennolink, counts>,
        .copymode = via<&files::ops::copymode, counts>,
        .keepowner = via<&files::ops::keepowner, counts>,
        .keepattrs = via<&files::ops::keepattrs, counts>,
        .mark = via<&files::ops::mark, counts>,
        .ours = via<&files::ops::ours, counts>,
        .links = via<&files::ops::links, counts>,
        .readat = via<&files::ops::readat, counts>,
        .writeat = via<&files::ops::writeat, counts>,
        .copyrange = via<&files::ops::copyrange, counts>,
        .size = via<&files::ops::size, counts>,
        .truncate = via<&files::ops::truncate, counts>,
        .sync = via<&files::ops::sync, counts>,
        .close = via<&files::ops::close, counts>,
        .opendir = via<&files::ops::opendir, counts>,
        .remove = via<&files::ops::remove, counts>,
        .replace = via<&files::ops::replace, counts>,
        .moveover = via<&files::ops::moveover, counts>,
        .lock = via<&files::ops::lock, counts>,
        .unlock = via<&files::ops::unlock, counts>,
        .scanlock = via<&files::ops::scanlock, counts>,
        .scanunlock = via<&files::ops::scanunlock, counts>,
        .same = via<&files::ops::same, counts>,
        .identity = via<&files::ops::identity, counts>,
        .resolve = via<&files::ops::resolve, counts>,
        .regular = via<&files::ops::regular, counts>,
        .stampof = via<&files::ops::stampof, counts>,
    };
}

// A write that a test made come back short puts the first half of its bytes.
int writeat(files::handle h, const void* b, std::size_t n, std::int64_t at, std::size_t& put) {
    bool halve = false;
    put = 0;
    if (int e = injected(&halve)) return e;
    std::size_t ask = halve ? n / 2 : n;
    return ask > 0 ? below->writeat(h, b, ask, at, put) : 0;
}

// A handle whose close failed is gone too, so it is closed all the same.
int close(files::handle h) {
    int e = injected();
    int r = below->close(h);
    return e ? e : r;
}

// Counted, then made on the layer below.
const files::ops points = [] {
    files::ops o = through<true>();
    o.writeat = writeat;
    o.close = close;
    return o;
}();

// Made on the layer below, not counted.
const files::ops passed = through<false>();

void lay() {
    records::os = &points;
    records::besteffort = &passed;
}

}  // namespace

void arm(long n) {
    lay();
    countdown = n;
    made = 0;
}
void shorten(long n) {
    lay();
    shortdown = n;
    cutshort = false;
}
bool shortened() { return cutshort; }
long calls() { return made; }
void layer(const files::ops* o) {
    lay();
    below = o ? o : &files::native;
}

}  // namespace records::faults
