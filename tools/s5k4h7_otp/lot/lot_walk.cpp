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
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "input/text.h"
#include "lot/lot_row.h"

namespace s5k4h7_otp {
namespace {

// Whether a listed entry may be the file of inode `ino`: a link (whose own inode is not its
// target's), or an entry whose folder gave no type or no inode, may; any other only by its inode.
bool may_be(ino_t entryIno, unsigned char type, ino_t ino) {
    return type == DT_LNK || type == DT_UNKNOWN || entryIno == 0 || entryIno == ino;
}

// `name` in lower case, as any case may spell it.
bool same_name(std::string_view part, std::string_view name) {
    return part.size() == name.size() && ends_with_any_case(part, name);
}

}  // namespace

const char* left_out_kind(std::string_view path) {
    const char* kind = nullptr;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        const bool last = end == path.size();
        // __MACOSX anywhere, then what the last part is, then any hidden part on the way.
        if (part == "__MACOSX") return "__MACOSX/ entries of a Mac's archiver";
        if (last && part.rfind("._", 0) == 0) return "AppleDouble files (._NAME)";
        if (last && part == ".DS_Store") return ".DS_Store files";
        if (last && part == ".s5k4h7-otp-lot") return "manifests of create --lot";
        if (last && (same_name(part, "thumbs.db") || same_name(part, "desktop.ini")))
            return "Thumbs.db and desktop.ini files";
        if (kind == nullptr && !part.empty() && part[0] == '.' && part != "." && part != "..")
            kind = "hidden entries (a name part beginning with '.')";
        start = end + 1;
    }
    return kind;
}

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

void Listing::add_item(std::uint32_t folder, std::string_view name, ino_t ino, unsigned char type,
                       int error, std::size_t root) {
    items_.push_back({names_.size(), ino, folder, static_cast<std::uint32_t>(name.size()), error,
                      static_cast<std::uint32_t>(root), type});
    names_ += name;
}

void Listing::add(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return add_item(kNoFolder, path, 0, DT_UNKNOWN, errno);
    if (S_ISDIR(st.st_mode))
        return add_folder(path, st.st_ino, path.back() == '/' ? path.size() : path.size() + 1);
    add_item(kNoFolder, path, st.st_ino,
             static_cast<unsigned char>(S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN), 0);
}

// A folder's entries in byte order of their names, its folders walked where they fall; hidden
// entries are left out and a link to a folder is not followed, so no walk can loop. The entry's
// type comes from the folder where the file system gives it: no call per file.
void Listing::add_folder(const std::string& path, ino_t ino, std::size_t root) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (dir == nullptr) return add_item(kNoFolder, path, ino, DT_DIR, errno);
    // The names back to back and put in order as views: a folder of a million files costs no
    // million strings.
    struct Child {
        std::size_t offset, length;
        ino_t ino;
        unsigned char type;
    };
    std::string names;
    std::vector<Child> children;
    int error = 0;
    while (true) {
        errno = 0;
        const dirent* e = readdir(dir.get());
        if (e == nullptr) {
            error = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (const char* kind = left_out_kind(e->d_name)) {
            ++leftOut_[kind];
            continue;
        }
        const std::size_t length = std::strlen(e->d_name);
        children.push_back({names.size(), length, e->d_ino, e->d_type});
        names.append(e->d_name, length);
    }
    const auto name = [&names](const Child& c) {
        return std::string_view(names).substr(c.offset, c.length);
    };
    std::sort(children.begin(), children.end(),
              [&name](const Child& a, const Child& b) { return name(a) < name(b); });
    const std::string folderPath = path.back() == '/' ? path : path + "/";
    std::uint32_t folder = kNoFolder;  // this folder's path in folders_, once it holds an entry
    for (const Child& c : children) {
        unsigned char kind = c.type;
        struct stat st;
        const auto child = [&] { return folderPath + std::string(name(c)); };
        if (kind == DT_UNKNOWN && lstat(child().c_str(), &st) == 0)
            kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        if (kind == DT_DIR) {
            add_folder(child(), c.ino, root);
            continue;
        }
        if (kind == DT_LNK && stat(child().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (folder == kNoFolder) {
            folder = static_cast<std::uint32_t>(folders_.size());
            folders_.push_back(folderPath);
        }
        add_item(folder, name(c), c.ino, kind, 0, root);
    }
    // A folder that failed part way through its reading is a row of its own: the entries it
    // gave are judged, and the run says that it may have held more.
    if (error != 0) add_item(kNoFolder, path, ino, DT_DIR, error);
}

bool Listing::each(const std::function<bool(const Entry&, int)>& each) const {
    return walk(nullptr, each);
}

bool Listing::each_that_may_be(const std::vector<ino_t>& inos,
                               const std::function<bool(const Entry&, int)>& each) const {
    return walk(&inos, each);
}

bool Listing::walk(const std::vector<ino_t>* inos,
                   const std::function<bool(const Entry&, int)>& each) const {
    std::string path;
    for (const Item& item : items_) {
        if (inos != nullptr && std::none_of(inos->begin(), inos->end(), [&item](ino_t ino) {
                return may_be(item.ino, item.type, ino);
            }))
            continue;
        if (item.folder == kNoFolder)
            path.clear();
        else
            path.assign(folders_[item.folder]);
        path.append(names_, item.offset, item.length);
        if (!each(Entry{path, item.ino, item.type, item.root}, item.error)) return false;
    }
    return true;
}

bool entry_is(const Entry& e, const FileIdentity& id) {
    if (!id.exists) return false;
    if (!may_be(e.ino, e.type, id.ino)) return false;
    return identify(e.path).same_as(id);
}

bool distinct_outputs(const std::vector<std::pair<const char*, std::string>>& outputs,
                      const std::vector<std::string>& against, std::vector<NamedOutput>& known,
                      std::string& error) {
    const auto holder = [&known](const FileIdentity& id) {
        return std::find_if(known.begin(), known.end(),
                            [&id](const NamedOutput& out) { return out.id.same_as(id); });
    };
    for (const auto& [option, path] : outputs) {
        if (path.empty() || path == "-") continue;
        const FileIdentity id = identify(path);
        const std::string shown = std::string(option) + " " + printable(path, 200);
        if (const auto same = holder(id); same != known.end()) {
            error = shown + ": the same file as " + same->shown;
            return false;
        }
        known.push_back({shown, id});
    }
    for (const std::string& old : against) {
        if (const auto same = holder(identify(old)); same != known.end()) {
            error = same->shown + ": the earlier lot --against " + printable(old, 200) +
                    "; not overwritten";
            return false;
        }
    }
    return true;
}

bool outputs_clear_of_inputs(const std::vector<NamedOutput>& known, const Listing& listing,
                             std::vector<FileIdentity>& leftOut, std::string& error) {
    // Only an output that exists can be an input: a new file costs the lot no look at all.
    if (std::none_of(known.begin(), known.end(),
                     [](const NamedOutput& out) { return out.id.exists; }))
        return true;
    std::vector<ino_t> inos;
    for (const NamedOutput& out : known)
        if (out.id.exists) inos.push_back(out.id.ino);
    return listing.each_that_may_be(inos, [&](const Entry& e, int) {
        for (const NamedOutput& out : known) {
            if (!entry_is(e, out.id)) continue;
            if (own_output_kind(e.path) != nullptr) {
                leftOut.push_back(out.id);
                continue;
            }
            error = out.shown + ": one of the lot's own inputs (" + printable(e.path, 200) +
                    "); not overwritten";
            return false;
        }
        return true;
    });
}

}  // namespace s5k4h7_otp
