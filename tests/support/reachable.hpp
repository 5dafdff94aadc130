// The built program, copied where other users can run it: the build tree
// may be in a directory that only its owner can enter, as a checkout in
// root's home (0700). For tests that run the program as another user.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// dir/bin/emp, a copy of the program, which every user who may enter dir
// may run.
inline std::string reachable(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path bin = dir / "bin", prog = bin / "emp";
    fs::create_directory(bin);
    fs::copy_file(EMP_BINARY, prog, fs::copy_options::overwrite_existing);
    fs::permissions(bin, fs::perms(0755));
    fs::permissions(prog, fs::perms(0755));
    return prog.string();
}

}  // namespace testing_support
