// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A sample lot that anyone can make again: seeded, so that the same seed makes the same lot.

#include "lot_sample.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "tool.h"

namespace otp_tool {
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

// Writes `options.lot` modules into the folder `options.output`: most good (page 0, some page 1
// or 2, some whose page 0 failed its checksum), two lines' golden ratios, and a share
// `options.faulty` of faulty ones, spread over no valid page, a bad checksum on the one written
// page, a wrong size and a duplicate of an earlier module. A tenth are hex dumps, not binaries.
std::string module_path(const SampleLot& o, unsigned i, bool dump) {
    const int width = static_cast<int>(std::to_string(o.modules).size());
    char name[64];
    (void)std::snprintf(name, sizeof name, "/module-%0*u.%s", width, i, dump ? "txt" : "bin");
    return o.folder + name;
}

// One module's file: created anew, never through a link, removed again if it cannot be written
// whole.
bool write_module(const std::string& path, const std::string& text, bool force,
                  std::string& error) {
    const std::string shown = printable(path, 200);
    if (force) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)unlink(path.c_str());
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = shown + ": " +
                (errno == EEXIST ? std::string("already exists (use --force)")
                                 : std::strerror(errno));
        return false;
    }
    int why = write_all(fd, text.data(), text.size()) ? 0 : errno;
    if (close(fd) != 0 && why == 0) why = errno;
    if (why != 0) {
        (void)unlink(path.c_str());  // a 0-byte or cut module would be judged as one
        error = shown + ": " + std::strerror(why);
        return false;
    }
    return true;
}

}  // namespace

int write_sample_lot(const SampleLot& o) {
    if (!(o.faulty >= 0 && o.faulty <= 1)) return fail("--faulty: a share from 0 to 1 is expected");
    if (mkdir(o.folder.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(printable(o.folder, 200) + ": " + std::strerror(errno));
    // Every name it could write, checked before the first is written: a refusal changes nothing.
    for (unsigned i = 1; i <= o.modules; ++i) {
        for (bool dump : {false, true}) {
            const std::string path = module_path(o, i, dump);
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            if (!S_ISREG(st.st_mode))
                return fail(printable(path, 200) + ": not a regular file; nothing was written");
            if (!o.force)
                return fail(printable(path, 200) +
                            ": already exists (use --force to replace the lot's files); nothing "
                            "was written");
        }
    }
    install_interrupt_trap();
    LotRandom random(o.seed);
    const std::array<std::array<std::uint16_t, 3>, 2> golden = {
            {{0x0259, 0x0248, 0x0400}, {0x025e, 0x024c, 0x03ff}}};
    std::vector<std::vector<std::uint8_t>> earlier;  // a few, to copy as duplicates
    for (unsigned i = 1; i <= o.modules; ++i) {
        if (g_interrupted) return fail("interrupted after " + std::to_string(i - 1) + " modules");
        otp_image::PageFields f = otp_image::typical_page();
        const auto& g = golden[random.uniform() < 0.9 ? 0 : 1];
        f.golden = g;
        for (std::size_t k = 0; k < 3; ++k) {
            const double spread = k == 2 ? 0.0015 : 0.012;
            f.unit[k] = raw_near(g[k] / otp_image::kRatioScale * (1 + spread * random.normal()));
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
        if (random.uniform() < o.faulty) {
            switch (random.below(4)) {
                case 0:  // no valid page: a blank module
                    bytes.assign(otp_image::kImageSize, 0x00);
                    break;
                case 1: {  // the one written page with a wrong checksum
                    const std::size_t at =
                            page * otp_image::kPageSize + otp_image::field::kChecksum;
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
        const bool dump = random.uniform() < 0.1;
        const std::string text = dump ? xxd_plain(bytes) : std::string(bytes.begin(), bytes.end());
        std::string error;
        if (!write_module(module_path(o, i, dump), text, o.force, error)) return fail(error);
    }
    return kExitOk;
}

}  // namespace otp_tool
