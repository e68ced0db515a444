// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The walk of a lot's inputs, and how a walked entry is known: an earlier run's output by its
// contents, an output of this run by its file-system identity.

#include "lot/lot_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lot/lot_row.h"

namespace s5k4h7_otp {
namespace {

bool dot_name(const char* name) {
    return name[0] == '.';
}

struct Key {
    std::uint64_t key;
    std::uint32_t child;  // the entry's index in the folder's order
};

// A folder's entry as the folder gives it; its name is in the listing's names.
struct Child {
    std::size_t offset;
    std::uint32_t length;
    unsigned char type;
    ino_t ino;
};

// A stretch of a folder read from one place in it: the names back to back, and the entries
// that bound it (by inode and name: "" when there is none), so that stretches read apart can be
// shown to join.
struct Stretch {
    std::string names;
    std::vector<Child> children;
    std::pair<ino_t, std::string> first, next;  // the first entry read; the one after the last
    int error = 0;
};

// Reads the folder open on `fd` from where its descriptor stands up to the first entry whose
// place is `end` or after (kept as `next`, not as a child), or to its end.
void read_stretch(int fd, std::uint64_t end, Stretch& s) {
    // In 8-byte words: the kernel aligns each record to 8 bytes, as a dirent64 needs.
    std::vector<std::uint64_t> buffer((1u << 16) / sizeof(std::uint64_t));
    bool past = false;  // the last entry read ends the stretch: the next is `next`
    bool any = false;
    while (true) {
        const ssize_t n = getdents64(fd, buffer.data(), buffer.size() * sizeof(std::uint64_t));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) s.error = errno;
        if (n <= 0) return;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at / 8);
            if (e->d_reclen == 0 || e->d_reclen % 8 != 0) {
                s.error = EIO;
                return;
            }
            at += e->d_reclen;
            const auto ino = static_cast<ino_t>(e->d_ino);
            if (past) {
                s.next = {ino, e->d_name};
                return;
            }
            if (!any) s.first = {ino, e->d_name};
            any = true;
            past = static_cast<std::uint64_t>(e->d_off) >= end;
            if (dot_name(e->d_name)) continue;  // hidden, "." and ".." among them
            const std::size_t length = std::strlen(e->d_name);
            s.children.push_back(
                    {s.names.size(), static_cast<std::uint32_t>(length), e->d_type, ino});
            s.names.append(e->d_name, length);
        }
    }
}

// A folder that ext4 indexes by a hash of the names gives its entries in the order of that
// hash, and an entry's place is its hash (the upper 31 bits the major hash): a place can be
// sought before any entry was read there. A big folder is read so in stretches of the hash's
// range side by side, and the stretches must be seen to join (each one's next entry is the
// first of the one after) or the folder is read again from its start in one go. Reading a
// million names is the kernel's work, a few hundred milliseconds of it, which the lot's
// workers would spend waiting.
constexpr unsigned kExt4Magic = 0xEF53;
constexpr off_t kStretchBytes = 1 << 16;  // of the folder's own size, at least, for a reader
// The kernel builds each reader's stretch on its own CPU: 200,000 names took 15 ms with eight
// readers and 11 with fifteen.
constexpr std::size_t kMostReaders = 16;

std::vector<Stretch> read_folder(int fd, std::size_t readers) {
    struct stat st;
    struct statfs fs;
    int flags = 0;
    const std::size_t split =
            sizeof(off_t) < 8 || readers < 2 || fstat(fd, &st) != 0 ||
                            st.st_size < 2 * kStretchBytes || fstatfs(fd, &fs) != 0 ||
                            static_cast<unsigned>(fs.f_type) != kExt4Magic ||
                            ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_INDEX_FL)
                    ? 1
                    : std::min<std::size_t>({readers, kMostReaders,
                                             static_cast<std::size_t>(st.st_size / kStretchBytes)});
    const auto place = [split](std::size_t i) {
        return i >= split ? ~std::uint64_t{0} : ((std::uint64_t{i} << 31) / split) << 32;
    };
    if (split > 1) {
        std::vector<Stretch> stretches(split);
        std::vector<int> fds(split, -1);
        std::vector<std::thread> threads;
        bool joined = true;
        try {
            for (std::size_t i = 1; i < split; ++i) {
                fds[i] = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fds[i] < 0 || lseek(fds[i], static_cast<off_t>(place(i)), SEEK_SET) !=
                                          static_cast<off_t>(place(i)))
                    throw std::system_error(errno, std::generic_category());
                threads.emplace_back(read_stretch, fds[i], place(i + 1), std::ref(stretches[i]));
            }
            read_stretch(fd, place(1), stretches[0]);
        } catch (const std::exception&) {
            joined = false;
        }
        for (std::thread& t : threads) t.join();
        for (const int f : fds)
            if (f >= 0) (void)close(f);
        for (std::size_t i = 0; joined && i < split; ++i)
            joined = stretches[i].error == 0 &&
                     (i + 1 == split || stretches[i].next == stretches[i + 1].first);
        if (joined) return stretches;
        if (lseek(fd, 0, SEEK_SET) != 0) {
            std::vector<Stretch> failed(1);
            failed[0].error = errno;
            return failed;
        }
    }
    std::vector<Stretch> whole(1);
    read_stretch(fd, ~std::uint64_t{0}, whole[0]);
    return whole;
}

// Whether a listed entry may be the file of inode `ino`: a link (whose own inode is not its
// target's), or an entry whose folder gave no type or no inode, may; any other only by its inode.
bool may_be(ino_t entryIno, unsigned char type, ino_t ino) {
    return type == DT_LNK || type == DT_UNKNOWN || entryIno == 0 || entryIno == ino;
}

// A folder's entries as read, their names in the listing's, and what its reading ended with.
struct Read {
    std::vector<Child> children;
    int error = 0;
};

// The stretches' entries joined in one, their names appended to `names` back to back. Room for
// all at once, each stretch freed once copied: a million entries grown by doubling would hold
// twice their size.
Read join(std::vector<Stretch>& stretches, std::string& names) {
    Read read;
    if (stretches.size() > 1) {
        std::size_t count = 0, bytes = names.size();
        for (const Stretch& s : stretches) {
            count += s.children.size();
            bytes += s.names.size();
        }
        read.children.reserve(count);
        names.reserve(bytes);
    }
    for (Stretch& s : stretches) {
        const std::size_t base = names.size();
        names += s.names;
        for (Child& c : s.children) c.offset += base;
        if (stretches.size() == 1)
            read.children.swap(s.children);
        else
            read.children.insert(read.children.end(), s.children.begin(), s.children.end());
        if (s.error != 0) read.error = s.error;
        s = Stretch();
    }
    return read;
}

// Each entry's key: the eight bytes after the prefix all of the folder's names share (a lot's
// names differ only in their last few), so that sorting a million compares integers, not
// strings alike for their first dozen bytes, and moves 16 bytes an entry. `each_name(f)` calls
// f(name) for every entry, in order.
template <typename EachName>
std::vector<Key> keys_of(std::size_t count, const EachName& each_name) {
    std::string_view first;
    std::size_t shared = ~std::size_t{0};
    each_name([&](std::string_view n) {
        if (shared == ~std::size_t{0}) shared = (first = n).size();
        std::size_t same = 0;
        while (same < shared && same < n.size() && n[same] == first[same]) ++same;
        shared = same;
    });
    std::vector<Key> keys(count);
    std::uint32_t j = 0;
    each_name([&](std::string_view n) {
        std::uint64_t key = 0;
        for (std::size_t i = shared; i < shared + 8; ++i)
            key = key << 8 | (i < n.size() ? static_cast<unsigned char>(n[i]) : 0u);
        keys[j] = {key, j};
        ++j;
    });
    return keys;
}

// The entries of a folder's stretches as one run, without joining them: entry j of them all.
class Stretches {
  public:
    explicit Stretches(std::vector<Stretch>& stretches) : stretches_(stretches) {
        starts_.resize(stretches.size() + 1);
        std::transform_inclusive_scan(stretches.begin(), stretches.end(), starts_.begin() + 1,
                                      std::plus<>(),
                                      [](const Stretch& s) { return s.children.size(); });
    }
    std::size_t size() const { return starts_.back(); }
    std::pair<const Stretch*, const Child*> at(std::size_t j) const {
        const std::size_t s = static_cast<std::size_t>(
                std::upper_bound(starts_.begin(), starts_.end(), j) - starts_.begin() - 1);
        return {&stretches_[s], &stretches_[s].children[j - starts_[s]]};
    }
    std::string_view name(std::size_t j) const {
        const auto [s, c] = at(j);
        return std::string_view(s->names).substr(c->offset, c->length);
    }

  private:
    std::vector<Stretch>& stretches_;
    std::vector<std::size_t> starts_ = {0};  // of each stretch's first entry, and the end
};

// Puts `keys` in byte order of their names from the first on, a byte of the key at a time from
// the first (a radix sort from the most significant digit), and calls `placed(from, to)` with
// each run of keys as soon as it is in its final place: the first names of a million are in
// order after a few passes over the keys, not after all of them. A byte alike in every key of a
// run (a number's leading zeros, the ".bin" of a lot's names) moves nothing. Runs of a few, and
// keys alike in all eight bytes, are sorted whole, by name where their keys are alike. Returns
// false when `placed` did.
template <typename Name, typename Placed>
bool order_keys(std::vector<Key>& keys, const Name& name, const Placed& placed) {
    constexpr std::size_t kFew = 64;
    struct Run {
        std::size_t from, to;
        int byte;  // the key's byte that splits it next, 7 (the first) to 0; -1: keys alike
    };
    const auto before = [&name](const Key& a, const Key& b) {
        return a.key != b.key ? a.key < b.key : name(a) < name(b);
    };
    std::vector<Run> runs = {{0, keys.size(), 7}};  // the next run on top
    while (!runs.empty()) {
        const Run run = runs.back();
        runs.pop_back();
        const auto first = keys.begin() + static_cast<std::ptrdiff_t>(run.from);
        const auto last = keys.begin() + static_cast<std::ptrdiff_t>(run.to);
        if (run.to - run.from <= kFew || run.byte < 0) {
            std::sort(first, last, before);
            if (!placed(run.from, run.to)) return false;
            continue;
        }
        const int shift = 8 * run.byte;
        const auto digit = [shift](const Key& k) {
            return static_cast<std::size_t>(k.key >> shift) & 0xff;
        };
        std::array<std::size_t, 256> count{};
        for (auto k = first; k != last; ++k) ++count[digit(*k)];
        if (std::find(count.begin(), count.end(), run.to - run.from) != count.end()) {
            runs.push_back({run.from, run.to, run.byte - 1});
            continue;
        }
        // Room for this run alone: the first split's, of every key, is gone before the entries
        // it puts in order take theirs.
        const std::unique_ptr<Key[]> scratch(new Key[run.to - run.from]);
        std::array<std::size_t, 256> end{};
        std::size_t at = 0;
        for (std::size_t v = 0; v < 256; ++v) end[v] = at += count[v];
        for (auto k = last; k != first;) {  // from the last, so that each bucket keeps its order
            --k;
            scratch[--end[digit(*k)]] = *k;
        }
        std::copy(scratch.get(), scratch.get() + (run.to - run.from), first);
        for (std::size_t v = 256; v-- > 0;)  // end[v] is now where bucket v starts in the run
            if (count[v] > 0)
                runs.push_back({run.from + end[v], run.from + end[v] + count[v], run.byte - 1});
    }
    return true;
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

void Listing::add_item(std::uint32_t folder, std::size_t offset, std::size_t length, ino_t ino,
                       unsigned char type, int error) {
    items_.push_back({offset, ino, folder, static_cast<std::uint32_t>(length), error, type});
}

void Listing::add_path(const std::string& path, ino_t ino, unsigned char type, int error) {
    const std::size_t offset = names_.size();
    names_ += path;
    add_item(kNoFolder, offset, path.size(), ino, type, error);
}

void Listing::add(const std::string& path) {
    // What comes after a folder put in order behind the walk waits for it: its entries go first.
    if (placer_.joinable()) placer_.join();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return add_path(path, 0, DT_UNKNOWN, errno);
    if (S_ISDIR(st.st_mode)) return add_folder(path, st.st_ino, true);
    add_path(path, st.st_ino, static_cast<unsigned char>(S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN),
             0);
}

Listing::~Listing() {
    if (!placer_.joinable()) return;
    stopPlacing_ = true;
    placer_.join();
}

void Listing::place(std::size_t count) {
    {
        const std::lock_guard<std::mutex> lock(placedMutex_);
        placed_.store(count, std::memory_order_release);
    }
    placedWake_.notify_all();
}

std::size_t Listing::placed(std::size_t want) const {
    if (!placer_.joinable()) return items_.size();
    std::size_t now = placed_.load(std::memory_order_acquire);
    if (now >= want) return now;
    std::unique_lock<std::mutex> lock(placedMutex_);
    placedWake_.wait(lock, [&] { return (now = placed_.load(std::memory_order_acquire)) >= want; });
    return now;
}

void Listing::add_folder(const std::string& path, ino_t ino, bool input) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return add_path(path, ino, DT_DIR, errno);
    // The names join the listing's, back to back, and are put in order by their keys. The
    // entry's type comes from the folder itself where the file system gives it: no call per file.
    std::vector<Stretch> stretches = read_folder(fd, readers_);
    (void)close(fd);
    const std::string folderPath = path.back() == '/' ? path : path + "/";
    std::size_t count = 0, bytes = 0;  // its entries, and their names' bytes
    bool regular = true;  // every entry a regular file by the folder's word, and all of it read
    for (const Stretch& s : stretches) {
        count += s.children.size();
        bytes += s.names.size();
        regular = regular && s.error == 0 &&
                  std::all_of(s.children.begin(), s.children.end(),
                              [](const Child& c) { return c.type == DT_REG; });
    }
    // A big folder of regular files given as an input is put in order on a thread behind the
    // walk (one such folder a listing); its names go to placedNames_ in the walk's order as its
    // entries are placed.
    constexpr std::size_t kPlacedBehindFrom = 4096;
    if (input && regular && count >= kPlacedBehindFrom && placedFolder_ == kNoFolder) {
        placedFolder_ = static_cast<std::uint32_t>(folders_.size());
        folders_.push_back(folderPath);
        const std::size_t base = items_.size();
        items_.resize(base + count);
        placedNames_.resize(bytes);
        placed_ = base;
        auto read = std::make_shared<std::vector<Stretch>>(std::move(stretches));
        const std::function<void()> work = [this, read, base] {
            const Stretches all(*read);
            const auto name = [&all](const Key& k) { return all.name(k.child); };
            std::vector<Key> order = keys_of(all.size(), [&read](const auto& f) {
                for (const Stretch& s : *read)
                    for (const Child& c : s.children)
                        f(std::string_view(s.names).substr(c.offset, c.length));
            });
            std::size_t offset = 0;  // in placedNames_
            const auto place_run = [&](std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; ++i) {
                    const auto [s, c] = all.at(order[i].child);
                    std::memcpy(placedNames_.data() + offset, s->names.data() + c->offset,
                                c->length);
                    items_[base + i] = {offset, c->ino, placedFolder_, c->length, 0, c->type};
                    offset += c->length;
                }
                place(base + to);
                return !stopPlacing_.load(std::memory_order_relaxed);
            };
            (void)order_keys(order, name, place_run);
            read->clear();
        };
        if (!start_quiet_thread(placer_, work)) work();
        return;
    }
    Read read = join(stretches, names_);
    std::vector<Key> order = keys_of(read.children.size(), [&](const auto& f) {
        for (const Child& c : read.children) f(std::string_view(names_).substr(c.offset, c.length));
    });
    items_.reserve(items_.size() + read.children.size());
    std::string child;  // a child's path, made only where a call needs it
    const auto child_path = [&](const Child& c) -> const std::string& {
        child.assign(folderPath);
        child.append(names_, c.offset, c.length);
        return child;
    };
    const auto name = [&](const Key& k) {
        const Child& c = read.children[k.child];
        return std::string_view(names_).substr(c.offset, c.length);
    };
    std::uint32_t folder = kNoFolder;  // this folder's path in folders_, once it holds an entry
    (void)order_keys(order, name, [&](std::size_t from, std::size_t to) {
        // The folder's order is not its sorted one: each entry is fetched from far off, so the
        // ones a few places on are asked for ahead (a million entries, a cache miss each).
        constexpr std::size_t kAhead = 16;
        for (std::size_t i = from; i < to; ++i) {
            if (i + kAhead < to) __builtin_prefetch(&read.children[order[i + kAhead].child]);
            const Child& c = read.children[order[i].child];
            unsigned char kind = c.type;
            struct stat cst;
            if (kind == DT_UNKNOWN && lstat(child_path(c).c_str(), &cst) == 0)
                kind = S_ISDIR(cst.st_mode) ? DT_DIR : S_ISLNK(cst.st_mode) ? DT_LNK : DT_REG;
            if (kind == DT_DIR) {
                add_folder(child_path(c), c.ino);
                continue;
            }
            // A link to a folder is never followed, so no walk can loop.
            if (kind == DT_LNK && stat(child_path(c).c_str(), &cst) == 0 && S_ISDIR(cst.st_mode))
                continue;
            if (folder == kNoFolder) {
                folder = static_cast<std::uint32_t>(folders_.size());
                folders_.push_back(folderPath);
            }
            add_item(folder, c.offset, c.length, c.ino, kind, 0);
        }
        return true;
    });
    // A folder that failed part way through its reading is a row of its own: the entries it
    // gave are judged, and the run says that it may have held more.
    if (read.error != 0) add_path(path, ino, DT_DIR, read.error);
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
    constexpr std::size_t kAhead = 8;  // names lie in the folders' order, not the walk's
    std::size_t ready = placed(0);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i >= ready) ready = placed(i + 1);
        const Item& item = items_[i];
        if (i + kAhead < ready) __builtin_prefetch(names_of(items_[i + kAhead]));
        if (inos != nullptr && std::none_of(inos->begin(), inos->end(), [&item](ino_t ino) {
                return may_be(item.ino, item.type, ino);
            }))
            continue;
        if (item.folder == kNoFolder)
            path.clear();
        else
            path.assign(folders_[item.folder]);
        path.append(names_of(item), item.length);
        if (!each(Entry{path, item.ino, item.type}, item.error)) return false;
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
