// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The walk of a lot's inputs, and how a walked entry is known: an earlier run's output by its
// contents, an output of this run by its file-system identity.

#include "lot/lot_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lot/lot_row.h"

namespace s5k4h7_otp {
namespace {

bool hidden(const char* name) {
    return name[0] == '.';
}

}  // namespace

const char* own_output_kind(const std::string& path) {
    const bool csv = ends_with(path, ".csv"), jsonl = ends_with(path, ".jsonl"),
               png = ends_with(path, ".png"), svg = ends_with(path, ".svg");
    if (!csv && !jsonl && !png && !svg) return nullptr;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    char head[64] = {};
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const ssize_t n = regular ? read(fd, head, sizeof head - 1) : 0;
    (void)close(fd);
    if (n <= 0) return nullptr;
    const std::string text(head, static_cast<std::size_t>(n));
    if ((csv || jsonl) && holds_rows_of_a_lot(text)) return "rows of a lot";
    if (png && text.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "a picture";
    if (svg && text.find("<?xml") == 0) return "a picture";
    return nullptr;
}

bool walk(const std::string& path, const std::function<bool(const Entry&, int)>& each) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return each(Entry{path, 0, DT_UNKNOWN}, errno);
    if (!S_ISDIR(st.st_mode))
        return each(Entry{path, st.st_ino,
                          static_cast<unsigned char>(S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN)},
                    0);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return each(Entry{path, st.st_ino, DT_DIR}, errno);
    // The entry's type from the folder itself where the file system gives it, so that a lot of
    // a hundred thousand files costs no extra call per file.
    struct Child {
        std::string name;
        ino_t ino;
        unsigned char type;
        bool operator<(const Child& o) const { return name < o.name; }
    };
    std::vector<Child> entries;
    while (const dirent* entry = readdir(dir))
        if (!hidden(entry->d_name)) entries.push_back({entry->d_name, entry->d_ino, entry->d_type});
    (void)closedir(dir);
    std::sort(entries.begin(), entries.end());
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const Child& c : entries) {
        const std::string child = prefix + c.name;
        unsigned char kind = c.type;
        struct stat cst;
        if (kind == DT_UNKNOWN && lstat(child.c_str(), &cst) == 0)
            kind = S_ISDIR(cst.st_mode) ? DT_DIR : S_ISLNK(cst.st_mode) ? DT_LNK : DT_REG;
        if (kind == DT_DIR) {
            if (!walk(child, each)) return false;
            continue;
        }
        // A link to a folder is never followed, so no walk can loop.
        if (kind == DT_LNK && stat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode)) continue;
        if (!each(Entry{child, c.ino, kind}, 0)) return false;
    }
    return true;
}

bool entry_is(const Entry& e, const FileIdentity& id) {
    if (!id.exists) return false;
    if (e.type != DT_LNK && e.type != DT_UNKNOWN && e.ino != 0 && e.ino != id.ino) return false;
    return identify(e.path).same_as(id);
}

}  // namespace s5k4h7_otp
