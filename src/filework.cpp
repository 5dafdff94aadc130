// The records layer's shared file steps (filework.hpp).
#include "filework.hpp"

#include <string>

#include "calls.hpp"

namespace records {

error writeall(files::handle h, const char* b, std::size_t n, std::int64_t at, const std::string& path,
               std::size_t& done) {
    done = 0;
    while (done < n) {
        std::size_t w = 0;
        if (int e = os->writeat(h, b + done, n - done, at + static_cast<std::int64_t>(done), w))
            return {"write", path, e};
        if (w == 0) return {"write", path, files::nospace};
        done += w;
    }
    return {};
}

error writeall(files::handle h, const char* b, std::size_t n, std::int64_t at, const std::string& path) {
    std::size_t done;
    return writeall(h, b, n, at, path, done);
}

error syncdir(const char* path, const std::string& of) {
    files::handle d = files::none;
    if (int e = os->opendir(path, d)) return {"open the directory of", of, e};
    error err;
    // A file system that cannot sync a directory (FAT, exFAT, a network
    // share on Windows) keeps no more on disk for being asked again: it is
    // not a failure of this sync, and is not told on every pass.
    int e = os->sync(d);
    if (e && !files::unsupported(e)) err = {"sync the directory of", of, e};
    besteffort->close(d);
    return err;
}

error follow(const std::string& path, std::string& target, std::string& dir, const files::ops* via) {
    if (int e = via->resolve(path.c_str(), target))
        return {"follow the link", path, e};
    std::size_t slash = target.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    return {};
}

}  // namespace records
