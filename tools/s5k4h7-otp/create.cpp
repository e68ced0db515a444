// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// create: writes an 850-byte OTP image from options, with the checksums computed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "input.h"
#include "numbers.h"
#include "otp_image.h"
#include "tool.h"

namespace otp_tool {
namespace {

struct CreateOptions {
    std::string output;
    bool force = false;
    std::string pages = "0";
    std::vector<std::string> flags;  // "P=VALUE"
    std::vector<std::string> badChecksums;
    std::string fill = "0x00";
    // Identification fields: text until checked, so that every error names its option.
    std::string mid, pn, sensorId, lensId, vcmId, date, phase, mfStatus, irfId;
    std::string unit, unitRaw, golden, goldenRaw;
    // A sample lot instead of one image: -o names a folder.
    unsigned lot = 0;
    std::uint64_t seed = 1;
    double faulty = 0.1;
};

struct Plan {
    std::array<bool, otp_image::kPageCount> data{};
    std::array<std::optional<std::uint8_t>, otp_image::kPageCount> flag;
    std::array<bool, otp_image::kPageCount> badChecksum{};
    std::uint8_t fill = 0;
    otp_image::PageFields fields = otp_image::typical_page();
    std::vector<std::string> warnings;
};

bool parse_page_index(const std::string& option, const std::string& text, std::size_t& page,
                      std::string& error) {
    std::uint32_t value = 0;
    if (!parse_unsigned(option, text, otp_image::kPageCount - 1, value, error)) return false;
    page = value;
    return true;
}

bool parse_byte(const std::string& option, const std::string& text, std::uint8_t& byte,
                std::string& error) {
    std::uint32_t value = 0;
    if (!parse_unsigned(option, text, 0xFF, value, error)) return false;
    byte = static_cast<std::uint8_t>(value);
    return true;
}

bool make_plan(const CreateOptions& o, Plan& plan, std::string& error) {
    if (o.pages != "none") {
        for (const std::string& part : split_commas(o.pages)) {
            std::size_t page = 0;
            if (!parse_page_index("--pages", part, page, error)) return false;
            plan.data[page] = true;
        }
    }
    for (const std::string& assignment : o.flags) {
        const std::size_t eq = assignment.find('=');
        if (eq == std::string::npos) {
            error = "--flag: '" + printable(assignment) +
                    "' is not PAGE=VALUE (VALUE: written, blank or a byte)";
            return false;
        }
        std::size_t page = 0;
        if (!parse_page_index("--flag", assignment.substr(0, eq), page, error)) return false;
        const std::string value = assignment.substr(eq + 1);
        std::uint8_t byte = 0;
        if (value == "written")
            byte = otp_image::kValidFlag;
        else if (value == "blank")
            byte = 0x00;
        else if (!parse_byte("--flag", value, byte, error))
            return false;
        plan.flag[page] = byte;
    }
    for (const std::string& text : o.badChecksums) {
        std::size_t page = 0;
        if (!parse_page_index("--bad-checksum", text, page, error)) return false;
        plan.badChecksum[page] = true;
    }
    if (!parse_byte("--fill", o.fill, plan.fill, error)) return false;

    otp_image::PageFields& f = plan.fields;
    const std::pair<const char*, std::pair<const std::string*, std::uint8_t*>> bytes[] = {
            {"--mid", {&o.mid, &f.mid}},           {"--sensor-id", {&o.sensorId, &f.sensorId}},
            {"--lens-id", {&o.lensId, &f.lensId}}, {"--vcm-id", {&o.vcmId, &f.vcmId}},
            {"--phase", {&o.phase, &f.phase}},     {"--mf-status", {&o.mfStatus, &f.mfStatus}},
            {"--irf-id", {&o.irfId, &f.irfId}},
    };
    for (const auto& [option, target] : bytes)
        if (!target.first->empty() && !parse_byte(option, *target.first, *target.second, error))
            return false;
    if (!o.pn.empty() && !parse_unsigned("--pn", o.pn, 0xFFFFFF, f.pn, error)) return false;
    if (!o.date.empty()) {
        const std::vector<std::string> parts = split_commas(o.date);
        if (parts.size() != 2) {
            error = "--date: '" + printable(o.date) + "' is not two bytes BYTE8,BYTE9";
            return false;
        }
        if (!parse_byte("--date", parts[0], f.date[0], error) ||
            !parse_byte("--date", parts[1], f.date[1], error))
            return false;
    }
    if (!o.unit.empty() && !o.unitRaw.empty()) {
        error = "--unit and --unit-raw cannot be used together";
        return false;
    }
    if (!o.golden.empty() && !o.goldenRaw.empty()) {
        error = "--golden and --golden-raw cannot be used together";
        return false;
    }
    if (!o.unit.empty() && !parse_ratios("--unit", o.unit, f.unit, error)) return false;
    if (!o.unit.empty())
        for (std::size_t i = 0; i < 3; ++i)
            if (f.unit[i] == 0 && ratio_is_positive(o.unit, i))
                plan.warnings.push_back("--unit: ratio " + std::to_string(i + 1) +
                                        " rounds to raw 0, which the library decodes as 0.0");
    if (!o.unitRaw.empty() && !parse_raw_ratios("--unit-raw", o.unitRaw, f.unit, error))
        return false;
    if (!o.golden.empty() && !parse_ratios("--golden", o.golden, f.golden, error)) return false;
    if (!o.goldenRaw.empty() && !parse_raw_ratios("--golden-raw", o.goldenRaw, f.golden, error))
        return false;
    return true;
}

otp_image::Image build_image(const Plan& plan) {
    otp_image::Image image = otp_image::blank_image(plan.fill);
    for (std::size_t p = 0; p < otp_image::kPageCount; ++p) {
        std::uint8_t* page = image.data() + p * otp_image::kPageSize;
        if (plan.data[p]) {
            otp_image::PageFields fields = plan.fields;
            fields.flag = plan.flag[p].value_or(otp_image::kValidFlag);
            otp_image::write_page(page, fields);
        } else {
            // An unburned page: every cell still 0x00, the checksum byte included. A flag set on
            // it by hand gets the checksum its (zero) bytes call for, so the page is consistent
            // and only its flag decides.
            std::memset(page, 0, otp_image::kPageSize);
            page[otp_image::field::kFlag] = plan.flag[p].value_or(0x00);
            if (plan.flag[p])
                page[otp_image::field::kChecksum] = otp_image::calculated_checksum(page);
        }
        if (plan.badChecksum[p]) {
            // Any value but the right one; +1 keeps it close, so it looks like one flipped read.
            page[otp_image::field::kChecksum] =
                    static_cast<std::uint8_t>(otp_image::calculated_checksum(page) + 1);
        }
    }
    return image;
}

// The temporary file being written, for the signal handler to remove: SIGINT or SIGTERM in the
// middle of a write must leave nothing behind.
char g_tempPath[PATH_MAX];
volatile sig_atomic_t g_tempExists = 0;

extern "C" void remove_temp_and_die(int signal) {
    if (g_tempExists) (void)unlink(g_tempPath);
    (void)std::signal(signal, SIG_DFL);
    (void)raise(signal);
}

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

bool write_all(int fd, const otp_image::Image& image) {
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes to a temporary file beside the target, then moves it into place, so that a reader
// never sees a half-written image and a failure leaves nothing behind. --force replaces a
// regular file only, keeping its mode; anything else at the path (a device node, a symlink, a
// FIFO, ...) is refused, since replacing it would break whatever it stands for.
bool write_atomically(const std::string& path, const otp_image::Image& image, bool force,
                      std::string& error) {
    const std::string shown = printable(path, 200);
    struct stat existing;
    const bool exists = lstat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        error = shown + ": " + kind_of(existing.st_mode) +
                (force ? ", which --force does not replace (it replaces regular files only)"
                       : "; not written");
        return false;
    }
    if (exists && !force) {
        error = shown + ": already exists (use --force to overwrite it)";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temp = dir + "/." + base + ".XXXXXX";
    if (temp.size() >= sizeof g_tempPath) {
        error = shown + ": the path is too long";
        return false;
    }
    std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
    const mode_t mask = umask(0);
    (void)umask(mask);
    // A new file gets what the umask leaves of 0666, as any other tool's would; a replaced one
    // keeps its own mode.
    const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~mask);

    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &block, &previous);
    const int fd = mkstemp(g_tempPath);
    if (fd >= 0) g_tempExists = 1;
    (void)std::signal(SIGINT, remove_temp_and_die);
    (void)std::signal(SIGTERM, remove_temp_and_die);
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        error = shown + ": cannot create a file beside it: " + std::strerror(errno);
        return false;
    }
    const auto discard = [&](const std::string& why) {
        error = shown + ": " + why;
        (void)unlink(g_tempPath);
        g_tempExists = 0;
        return false;
    };
    bool ok = write_all(fd, image) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    const int writeErrno = errno;
    if (close(fd) != 0 && ok) return discard(std::strerror(errno));
    if (!ok) return discard(std::strerror(writeErrno));
    if (force) {
        ok = rename(g_tempPath, path.c_str()) == 0;
    } else {
        // link() refuses an existing target, so no check-then-write race can overwrite one.
        ok = link(g_tempPath, path.c_str()) == 0;
        if (!ok && errno == EEXIST) return discard("already exists (use --force to overwrite it)");
        if (ok) (void)unlink(g_tempPath);
    }
    if (!ok) return discard(std::strerror(errno));
    g_tempExists = 0;
    return true;
}

// ---- a sample lot: seeded, so that anyone makes the same one again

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
int run_create_lot(const CreateOptions& o) {
    if (o.faulty < 0 || o.faulty > 1) return fail("--faulty: a share from 0 to 1 is expected");
    if (mkdir(o.output.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(printable(o.output, 200) + ": " + std::strerror(errno));
    LotRandom random(o.seed);
    const std::array<std::array<std::uint16_t, 3>, 2> golden = {
            {{0x0259, 0x0248, 0x0400}, {0x025e, 0x024c, 0x03ff}}};
    const int width = static_cast<int>(std::to_string(o.lot).size());
    std::vector<std::vector<std::uint8_t>> earlier;  // a few, to copy as duplicates
    for (unsigned i = 1; i <= o.lot; ++i) {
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
        char name[64];
        (void)std::snprintf(name, sizeof name, "/module-%0*u.%s", width, i, dump ? "txt" : "bin");
        const std::string path = o.output + name;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return fail(printable(path, 200) + ": " + std::strerror(errno));
        const std::string text = dump ? xxd_plain(bytes) : std::string(bytes.begin(), bytes.end());
        const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (std::fclose(file) != 0 || !ok)
            return fail(printable(path, 200) + ": " + std::strerror(errno));
    }
    return kExitOk;
}

int run_create(const CreateOptions& options) {
    if (options.lot > 0) return run_create_lot(options);
    Plan plan;
    std::string error;
    if (!make_plan(options, plan, error)) return fail(error);
    for (const std::string& warning : plan.warnings)
        (void)std::fprintf(stderr, "s5k4h7-otp: warning: %s\n", warning.c_str());
    const otp_image::Image image = build_image(plan);
    if (options.output == "-") {
        // An image on a terminal is noise that can upset it; a pipe or a file is what is meant.
        if (isatty(STDOUT_FILENO) != 0)
            return fail("-o -: standard output is a terminal; redirect it to a file or a pipe");
        if (std::fwrite(image.data(), 1, image.size(), stdout) != image.size())
            return fail(std::string("standard output: ") + std::strerror(errno));
        return kExitOk;  // main checks the final flush
    }
    if (!write_atomically(options.output, image, options.force, error)) return fail(error);
    return kExitOk;
}

}  // namespace

void add_create_command(CLI::App& app, int* status) {
    auto o = std::make_shared<CreateOptions>();
    CLI::App* c = app.add_subcommand(
            "create",
            "Write an 850-byte OTP image from options, with every checksum computed. Pages that "
            "carry no data are left unburned (all 0x00).");
    c->add_option("-o,--output", o->output, "The image file to write; '-' writes it to stdout")
            ->required();
    c->add_flag("--force", o->force,
                "Replace the output file if it exists (a regular file only; its mode is kept)");
    c->add_option("--pages", o->pages, "Pages that carry data: a list such as 0 or 0,2, or none")
            ->capture_default_str();
    c->add_option("--flag", o->flags,
                  "Flag byte of a page: PAGE=written (0x40), PAGE=blank (0x00) or PAGE=BYTE; "
                  "repeatable (default: written for data pages, blank for the others)");
    c->add_option("--bad-checksum", o->badChecksums,
                  "Store a wrong checksum in PAGE, to test a host's error path; repeatable");
    c->add_option("--fill", o->fill, "Byte for the unused area, bytes 126 to 849")
            ->capture_default_str();
    c->add_option("--mid", o->mid, "Module ID, a byte");
    c->add_option("--pn", o->pn, "Part number, 24 bits");
    c->add_option("--sensor-id", o->sensorId, "Sensor ID, a byte");
    c->add_option("--lens-id", o->lensId, "Lens ID, a byte");
    c->add_option("--vcm-id", o->vcmId, "VCM ID, a byte");
    c->add_option("--date", o->date, "Date, two bytes: BYTE8,BYTE9");
    c->add_option("--phase", o->phase, "Phase, a byte");
    c->add_option("--mf-status", o->mfStatus, "M/f status, a byte");
    c->add_option("--irf-id", o->irfId, "IR filter ID, a byte");
    c->add_option("--unit", o->unit, "Unit ratios R/G,B/G,Gr/Gb as decimals, e.g. 0.596,0.58,1");
    c->add_option("--unit-raw", o->unitRaw, "Unit ratios as raw 16-bit values (ratio x 1023)");
    c->add_option("--golden", o->golden, "Golden ratios R/G,B/G,Gr/Gb as decimals");
    c->add_option("--golden-raw", o->goldenRaw, "Golden ratios as raw 16-bit values");
    c->footer(
            "Numbers are decimal or hex with 0x. Fields not given keep the values of a typical\n"
            "module (MID 0x7, PN 0x4b4837, unit 0x262,0x251,0x3ff, golden 0x259,0x248,0x400).\n\n" +
            std::string(kExitStatusHelp));
    c->add_option("--lot", o->lot,
                  "Write a sample lot of N modules into the folder -o names, instead of one image");
    c->add_option("--seed", o->seed, "The lot's seed: the same seed makes the same lot")
            ->capture_default_str();
    c->add_option("--faulty", o->faulty,
                  "The share of faulty modules in the lot (no valid page, a bad checksum, a wrong "
                  "size, a duplicate)")
            ->capture_default_str();
    c->callback([o, status] { *status = run_create(*o); });
}

}  // namespace otp_tool
