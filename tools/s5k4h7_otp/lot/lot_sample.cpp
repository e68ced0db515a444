// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A sample lot that anyone can make again: seeded, so that the same seed makes the same lot.

#include "lot/lot_sample.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "otp_image.h"
#include "output.h"
#include "progress.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// mt19937_64 is specified to the bit; the standard's distributions are not, so the few this
// needs are written out here and every platform makes the same lot from the same seed.
struct LotRandom {
    explicit LotRandom(std::uint64_t seed) : engine(seed) {}
    double uniform() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }
    double normal() {  // Box-Muller
        const double u = 1.0 - uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
    std::mt19937_64 engine;
};

std::uint16_t raw_near(double ratio) {
    return otp_image::encode_ratio(std::max(0.0, ratio)).value_or(0xFFFF);
}

std::string xxd_plain(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char cell[4];
        (void)std::snprintf(cell, sizeof cell, "%02x", bytes[i]);
        text += cell;
        if (i % 30 == 29 || i + 1 == bytes.size()) text += '\n';
    }
    return text;
}

// Module `i`'s file in the lot's folder, numbered to the width of the lot's count; a dump is
// a .txt.
std::string module_path(const SampleLot& options, unsigned i, bool dump) {
    const int width = static_cast<int>(std::to_string(options.modules).size());
    char name[64];
    (void)std::snprintf(name, sizeof name, "/module-%0*u.%s", width, i, dump ? "txt" : "bin");
    return options.folder + name;
}

// One module's file, in the lot's new folder: created anew, never through a link.
bool write_module(const std::string& path, const std::string& text, std::string& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int why = fd < 0 ? errno : write_all(fd, text.data(), text.size()) ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && why == 0) why = errno;
    if (why != 0) error = printable(path, 200) + ": " + std::strerror(why);
    return why == 0;
}

// The manifest that marks a folder as a lot this tool made, which --force may replace.
constexpr const char* kManifest = ".s5k4h7-otp-lot";

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path) == 0 ? 0 : -1;
}

void remove_tree(const std::string& path) {
    (void)nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// What is at the target now: nothing, an empty folder, a lot of ours, or something else.
enum class Target { kNone, kEmpty, kOurLot, kOther, kLink, kNotFolder };

Target target_kind(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return Target::kNone;
    if (S_ISLNK(st.st_mode)) return Target::kLink;
    if (!S_ISDIR(st.st_mode)) return Target::kNotFolder;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return Target::kOther;
    bool empty = true, manifest = false;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        empty = false;
        manifest = manifest || name == kManifest;
    }
    (void)closedir(dir);
    return empty ? Target::kEmpty : manifest ? Target::kOurLot : Target::kOther;
}

// Whether the file system under `parent` has room for a lot of `modules`: each module a file of
// its own (a dump is under 1,800 bytes) taking whole blocks, and its name in the folder. The old
// lot that --force replaces stays until the new one is whole, so it frees nothing first.
bool lot_fits(const std::string& parent, unsigned modules, std::string& error) {
    struct statvfs fs;
    if (statvfs(parent.c_str(), &fs) != 0) return true;  // mkdtemp says what is wrong
    const unsigned long long block = fs.f_frsize != 0 ? fs.f_frsize : 4096;
    const unsigned long long perFile = (1800 + block - 1) / block * block + 64;
    const unsigned long long bytes = (modules + 1ull) * perFile;
    const unsigned long long inodes = modules + 2ull;
    const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * block;
    // A file system that counts no inodes (btrfs) has no such limit to check.
    const bool inodesShort = fs.f_files != 0 && fs.f_favail < inodes;
    if (room >= bytes && !inodesShort) return true;
    // What is needed rounded up, what is there rounded down: never "needs 2 MB, has 2 MB".
    error = "a lot of " + grouped(modules) + " modules needs about " +
            grouped((bytes + 999999) / 1000000) + " MB and " + grouped(inodes) +
            " inodes; the file system of " + printable(parent, 200) + " has " +
            grouped(room / 1000000) + " MB and " + grouped(fs.f_favail) +
            " inodes free; nothing was written";
    return false;
}

}  // namespace

namespace {

// What is at the target, checked against what the options allow: "" or the refusal.
std::string target_problem(const SampleLot& options, Target before) {
    const std::string shown = printable(options.folder, 200);
    switch (before) {
        case Target::kLink:
            return shown + ": a symbolic link, which a lot never follows; nothing was written";
        case Target::kNotFolder:
            return shown + ": exists and is not a folder; nothing was written";
        case Target::kOther:
            return shown + ": a folder that holds files which are no lot this tool made; " +
                   "nothing was written";
        case Target::kOurLot:
            if (!options.force)
                return shown +
                       ": already exists (use --force to replace the lot); nothing was "
                       "written";
            break;
        case Target::kNone:
        case Target::kEmpty:
            break;
    }
    return "";
}

// One module of the lot, drawn from `random`: most good, a share `faulty` of faulty ones.
std::vector<std::uint8_t> sample_module(const SampleLot& options, LotRandom& random,
                                        std::vector<std::vector<std::uint8_t>>& earlier) {
    const std::array<std::array<std::uint16_t, 3>, 2> golden = {
            {{0x0259, 0x0248, 0x0400}, {0x025e, 0x024c, 0x03ff}}};
    otp_image::PageFields f = otp_image::typical_page();
    const auto& g = golden[random.uniform() < 0.9 ? 0 : 1];
    f.golden = g;
    for (std::size_t k = 0; k < 3; ++k) {
        const double spread = (k == 2 ? 0.0015 : 0.012) * options.spread;
        f.unit[k] = raw_near(g[k] / otp_image::kRatioScale * (1 + options.shift) *
                             (1 + spread * random.normal()));
    }
    f.date = {static_cast<std::uint8_t>(0x24 + random.below(2)),
              static_cast<std::uint8_t>(1 + random.below(52))};
    f.mid = static_cast<std::uint8_t>(0x07);
    otp_image::Image image = otp_image::blank_image(0x00);
    const double layout = random.uniform();
    const std::size_t page = layout < 0.85 ? 0 : layout < 0.93 ? 1 : 2;
    otp_image::set_page(image, page, f);
    if (page == 1 && layout > 0.90) otp_image::set_page(image, 0, f, 0x00);  // page 0 failed
    std::vector<std::uint8_t> bytes(image.begin(), image.end());
    if (random.uniform() < options.faulty) {
        switch (random.below(4)) {
            case 0:  // no valid page: a blank module
                bytes.assign(otp_image::kImageSize, 0x00);
                break;
            case 1: {  // the one written page with a wrong checksum
                const std::size_t at = page * otp_image::kPageSize + otp_image::field::kChecksum;
                bytes[at] = static_cast<std::uint8_t>(bytes[at] + 1);
                break;
            }
            case 2: {  // a short or long read
                const std::size_t sizes[] = {818, 849, 851, 866};
                bytes.resize(sizes[random.below(4)], 0x00);
                break;
            }
            default:  // a module read twice
                if (!earlier.empty()) bytes = earlier[random.below(earlier.size())];
                break;
        }
    }
    if (earlier.size() < 64) earlier.push_back(bytes);
    return bytes;
}

// The lot's manifest and mode, then the lot put in place whole: exchanged with the lot it
// replaces (no moment without a lot; the old one removed afterwards), or renamed onto an
// empty folder or nothing (rename replaces an empty folder and nothing else: a folder filled
// meanwhile is kept). "" or the refusal; `work` is gone either way but on a refusal.
std::string put_lot_in_place(const SampleLot& options, Target before, const std::string& work,
                             const std::string& folder) {
    const std::string shown = printable(options.folder, 200);
    char manifest[256];
    (void)std::snprintf(manifest, sizeof manifest,
                        "s5k4h7-otp create --lot %u --seed %llu --faulty %.17g --shift %.17g "
                        "--spread %.17g\n",
                        options.modules, static_cast<unsigned long long>(options.seed),
                        options.faulty, options.shift, options.spread);
    std::string error;
    if (!write_module(work + "/" + kManifest, manifest, error)) return error;
    const mode_t mask = umask(0);
    (void)umask(mask);
    // mkdtemp's 0700 is for the work in progress; a replaced lot's folder keeps its mode.
    struct stat old;
    const bool replacing = before == Target::kOurLot && stat(folder.c_str(), &old) == 0;
    (void)chmod(work.c_str(), replacing ? (old.st_mode & 07777) : (0777 & ~mask));
    if (g_interrupted) return "interrupted; nothing was written";
    if (before == Target::kOurLot) {
        if (renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0)
            return shown + ": " + std::strerror(errno);
        remove_tree(work);
        return "";
    }
    if (rename(work.c_str(), folder.c_str()) != 0)
        return shown + ": " + std::strerror(errno) + "; nothing was written";
    return "";
}

}  // namespace

// The lot is made in a new hidden folder beside the target and put in place whole at the end
// (renamed there, or exchanged with the lot it replaces), so that the folder always holds one
// whole lot, the one its seed makes, and an interrupt or an error leaves nothing.
//
// The modules: most good (page 0, some page 1 or 2, some whose page 0 failed its checksum),
// two lines' golden ratios, and a share `options.faulty` of faulty ones, spread over no valid page,
// a bad checksum on the one written page, a wrong size and a duplicate of an earlier module. A
// tenth are hex dumps, not binaries.
int write_sample_lot(const SampleLot& options) {
    if (!(options.faulty >= 0 && options.faulty <= 1))
        return fail("--faulty: a share from 0 to 1 is expected");
    if (!(options.shift > -0.5 && options.shift < 0.5))
        return fail("--shift: a share between -0.5 and 0.5 (such as 0.01 for 1%) is expected");
    if (!(options.spread >= 0 && options.spread <= 10))
        return fail("--spread: a factor from 0 to 10 (1: the usual spread) is expected");
    const std::string shown = printable(options.folder, 200);
    const Target before = target_kind(options.folder);
    if (const std::string problem = target_problem(options, before); !problem.empty())
        return fail(problem);
    std::string folder = options.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (std::string error; !lot_fits(folder_of(folder), options.modules, error))
        return fail(shown + ": " + error);
    std::string work = folder_of(folder) + "/." + name_of(folder) + ".new-XXXXXX";
    install_interrupt_trap();
    if (mkdtemp(work.data()) == nullptr)
        return fail(shown + ": cannot make a folder beside it: " + std::strerror(errno));
    Progress progress("wrote", options.modules);
    const auto abandon = [&work, &progress](const std::string& message) {
        progress.done();
        remove_tree(work);
        return fail(message);
    };
    SampleLot in = options;
    in.folder = work;
    LotRandom random(options.seed);
    std::vector<std::vector<std::uint8_t>> earlier;  // a few, to copy as duplicates
    for (unsigned i = 1; i <= options.modules; ++i) {
        if (g_interrupted) return abandon("interrupted; nothing was written");
        progress.tick(i - 1);
        const std::vector<std::uint8_t> bytes = sample_module(options, random, earlier);
        const bool dump = random.uniform() < 0.1;
        const std::string text = dump ? xxd_plain(bytes) : std::string(bytes.begin(), bytes.end());
        std::string error;
        if (!write_module(module_path(in, i, dump), text, error)) return abandon(error);
    }
    const std::string problem = put_lot_in_place(options, before, work, folder);
    return problem.empty() ? kExitOk : abandon(problem);
}

}  // namespace s5k4h7_otp
