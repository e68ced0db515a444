// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Replays fuzz inputs (files, or every file in a folder) through the fuzz target without
// libFuzzer, so that every build, gcc and armhf included, runs the checked-in corpus.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Hands each named file, and each entry of a named folder whose name does not start with a dot, to
// the fuzz target linked into this program, one after another in one process. The target reports a
// finding by aborting, so the closing message is reached only when every input has passed. A path
// that cannot be read ends the run with status 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "replay: %s does not exist\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!replay_file(argv[i])) return 1;
            ++replayed;
            continue;
        }
        DIR* dir = opendir(argv[i]);
        if (dir == nullptr) return 1;
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be zero beforehand.
        errno = 0;
        while (const dirent* entry = readdir(dir)) {
            // Also skips "." and "..".
            if (entry->d_name[0] == '.') continue;
            if (!replay_file(std::string(argv[i]) + "/" + entry->d_name)) return 1;
            ++replayed;
            // The replayed target may have left errno set, which would look like a failed readdir.
            errno = 0;
        }
        // Saved first, because closedir may change errno.
        const int readError = errno;
        (void)closedir(dir);
        if (readError != 0) {
            std::fprintf(stderr, "replay: %s: %s\n", argv[i], std::strerror(readError));
            return 1;
        }
    }
    // An empty folder or a missing argument must not pass for a successful run.
    if (replayed == 0) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    std::printf("replayed %zu inputs, no finding\n", replayed);
    return 0;
}
