// The failure points' table (faults.hpp): each call counted, failed where a
// test armed it, else handed to the layer below. Owns nothing but the counts;
// above the platform seam, so that it is the same for every backend.
#include "faults.hpp"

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

template <auto m>
inline constexpr auto point = forward<decltype(m)>::template call<m, true>;
template <auto m>
inline constexpr auto nopoint = forward<decltype(m)>::template call<m, false>;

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

}  // namespace

void arm(long n) {
    countdown = n;
    made = 0;
}
void shorten(long n) {
    shortdown = n;
    cutshort = false;
}
bool shortened() { return cutshort; }
long calls() { return made; }
void layer(const files::ops* o) { below = o ? o : &files::native; }

// Filled by name, so that two members of one type cannot be swapped unseen.
const files::ops points = {
    .openrw = point<&files::ops::openrw>,
    .openread = point<&files::ops::openread>,
    .openold = point<&files::ops::openold>,
    .create = point<&files::ops::create>,
    .opennolink = point<&files::ops::opennolink>,
    .copymode = point<&files::ops::copymode>,
    .keepowner = point<&files::ops::keepowner>,
    .links = point<&files::ops::links>,
    .readat = point<&files::ops::readat>,
    .writeat = writeat,
    .copyrange = point<&files::ops::copyrange>,
    .size = point<&files::ops::size>,
    .truncate = point<&files::ops::truncate>,
    .sync = point<&files::ops::sync>,
    .close = close,
    .opendir = point<&files::ops::opendir>,
    .remove = point<&files::ops::remove>,
    .replace = point<&files::ops::replace>,
    .moveover = point<&files::ops::moveover>,
    .lock = point<&files::ops::lock>,
    .unlock = point<&files::ops::unlock>,
    .same = point<&files::ops::same>,
    .identity = point<&files::ops::identity>,
    .resolve = point<&files::ops::resolve>,
    .regular = point<&files::ops::regular>,
};

const files::ops passed = {
    .openrw = nopoint<&files::ops::openrw>,
    .openread = nopoint<&files::ops::openread>,
    .openold = nopoint<&files::ops::openold>,
    .create = nopoint<&files::ops::create>,
    .opennolink = nopoint<&files::ops::opennolink>,
    .copymode = nopoint<&files::ops::copymode>,
    .keepowner = nopoint<&files::ops::keepowner>,
    .links = nopoint<&files::ops::links>,
    .readat = nopoint<&files::ops::readat>,
    .writeat = nopoint<&files::ops::writeat>,
    .copyrange = nopoint<&files::ops::copyrange>,
    .size = nopoint<&files::ops::size>,
    .truncate = nopoint<&files::ops::truncate>,
    .sync = nopoint<&files::ops::sync>,
    .close = nopoint<&files::ops::close>,
    .opendir = nopoint<&files::ops::opendir>,
    .remove = nopoint<&files::ops::remove>,
    .replace = nopoint<&files::ops::replace>,
    .moveover = nopoint<&files::ops::moveover>,
    .lock = nopoint<&files::ops::lock>,
    .unlock = nopoint<&files::ops::unlock>,
    .same = nopoint<&files::ops::same>,
    .identity = nopoint<&files::ops::identity>,
    .resolve = nopoint<&files::ops::resolve>,
    .regular = nopoint<&files::ops::regular>,
};

}  // namespace records::faults
