// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// create: writes an 850-byte OTP image from options, with the checksums computed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "input/input.h"
#include "lot/lot_sample.h"
#include "numbers.h"
#include "otp_image.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// Turns the text options of one command into an OTP image, or passes them on to the writer of a
// sample lot. CLI11 fills a CreateOptions while it parses; the callback of add_create_command
// refuses options of the wrong kind and calls run_create. There make_plan checks the texts into a
// Plan, build_image lays the plan out as bytes, and the bytes go to stdout or through
// write_atomically. No output is touched before the whole plan has passed, so a wrong value leaves
// an existing file as it was.
struct CreateOptions {
    std::string output;
    bool force = false;
    // A comma-separated list of page indexes, or the word none. The default makes an image with
    // data in page 0 alone.
    std::string pages = "0";
    std::vector<std::string> flags;  // "P=VALUE"
    std::vector<std::string> badChecksums;
    // Text like the other byte options, read by make_plan; the default keeps the unused area at
    // zero.
    std::string fill = "0x00";
    // Identification fields: text until checked, so that every error names its option.
    std::string mid, pn, sensorId, lensId, vcmId, date, phase, mfStatus, irfId;
    // Two spellings of the same two fields: unit and unitRaw both end up in PageFields::unit,
    // golden and goldenRaw in PageFields::golden. An empty string means not given, and plan_ratios
    // refuses both spellings of one field together.
    std::string unit, unitRaw, golden, goldenRaw;
    // A sample lot instead of one image: -o names a folder.
    unsigned lot = 0;
    // Set by the callback from the number of times --lot was used, not from the value of lot. It
    // decides in run_create which kind of output is made.
    bool lotGiven = false;
    std::uint64_t seed = 1;
    double faulty = 0.1;
    // A share added to every unit ratio of the lot: 0.01 makes them 1% higher, 0 leaves them
    // alone.
    double shift = 0;
    double spread = 1;
};

// The options after checking, as numbers and one entry per page. build_image reads nothing else,
// so whatever can be refused has to be refused while this is filled in.
struct Plan {
    std::array<bool, otp_image::kPageCount> data{};
    // Empty where --flag did not name the page, which is not the same as 0x00: a page without data
    // gets a calculated checksum once it has a flag given by hand, even a blank one.
    std::array<std::optional<std::uint8_t>, otp_image::kPageCount> flag;
    std::array<bool, otp_image::kPageCount> badChecksum{};
    std::uint8_t fill = 0;
    // Starts from a full set of typical values, so an option that was not given needs no handling
    // of its own: its field just stays.
    otp_image::PageFields fields = otp_image::typical_page();
    // Collected here instead of printed at once; run_create prints them after the whole plan has
    // passed, so a refused command shows its error alone.
    std::vector<std::string> warnings;
};

// The largest index accepted is kPageCount - 1, so a page that passes can index the arrays of Plan
// without another check. On failure page keeps its old value and error is set.
bool parse_page_index(const std::string& option, const std::string& text, std::size_t& page,
                      std::string& error) {
    std::uint32_t value = 0;
    if (!parse_unsigned(option, text, otp_image::kPageCount - 1, value, error)) return false;
    page = value;
    return true;
}

// The limit of 0xFF is what makes the narrowing cast below lossless. byte is left alone on
// failure.
bool parse_byte(const std::string& option, const std::string& text, std::uint8_t& byte,
                std::string& error) {
    std::uint32_t value = 0;
    if (!parse_unsigned(option, text, 0xFF, value, error)) return false;
    byte = static_cast<std::uint8_t>(value);
    return true;
}

// Which pages carry data, their flags, and the checksums spoiled on purpose.
bool plan_pages(const CreateOptions& options, Plan& plan, std::string& error) {
    // The word counts only when it is the whole value. It leaves every entry of data false, so
    // build_image treats all pages as unburned.
    if (options.pages != "none") {
        for (const std::string& part : split_commas(options.pages)) {
            std::size_t page = 0;
            if (!parse_page_index("--pages", part, page, error)) return false;
            // A repeated page is harmless, as the entry is only set to true again, so it earns a
            // warning and not an error: 0,2,0 writes pages 0 and 2.
            if (plan.data[page])
                plan.warnings.push_back("--pages: page " + std::to_string(page) +
                                        " is listed twice; it is written once");
            plan.data[page] = true;
        }
    }
    // Assignments are taken in the order given, so the last one for a page wins: 0=blank followed
    // by 0=written leaves page 0 written.
    for (const std::string& assignment : options.flags) {
        // Split at the first equals sign: 1=0x40 gives the page text 1 and the value text 0x40.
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
            byte = otp_image::kPageValidFlag;
        else if (value == "blank")
            byte = 0x00;
        else if (!parse_byte("--flag", value, byte, error))
            return false;
        // The optional is filled for blank too, so that build_image can tell a 0x00 asked for from
        // no flag at all.
        plan.flag[page] = byte;
    }
    // This loop has to come after the other two, since its warning looks at both the data pages
    // and the flags they have settled.
    for (const std::string& text : options.badChecksums) {
        std::size_t page = 0;
        if (!parse_page_index("--bad-checksum", text, page, error)) return false;
        // A blank page has no checksum to spoil, unless --flag writes something there.
        if (!plan.data[page] && !plan.flag[page])
            plan.warnings.push_back("--bad-checksum " + text + ": page " + std::to_string(page) +
                                    " is not written (see --pages), so this has no effect");
        plan.badChecksum[page] = true;
    }
    return true;
}

// The identification fields.
bool plan_fields(const CreateOptions& options, Plan& plan, std::string& error) {
    otp_image::PageFields& f = plan.fields;
    // Each row ties an option's name to its text and to the byte it fills. The name goes into the
    // error message, so a new one-byte field needs a row here and an option in add_image_options.
    const std::pair<const char*, std::pair<const std::string*, std::uint8_t*>> bytes[] = {
            {"--mid", {&options.mid, &f.mid}},
            {"--sensor-id", {&options.sensorId, &f.sensorId}},
            {"--lens-id", {&options.lensId, &f.lensId}},
            {"--vcm-id", {&options.vcmId, &f.vcmId}},
            {"--phase", {&options.phase, &f.phase}},
            {"--mf-status", {&options.mfStatus, &f.mfStatus}},
            {"--irf-id", {&options.irfId, &f.irfId}},
    };
    // An empty text is skipped and the typical value stays. The first bad value ends the loop, and
    // its message is the one reported.
    for (const auto& [option, target] : bytes)
        if (!target.first->empty() && !parse_byte(option, *target.first, *target.second, error))
            return false;
    // The part number is the one field here wider than a byte; the limit holds it to 24 bits.
    if (!options.pn.empty() && !parse_unsigned("--pn", options.pn, 0xFFFFFF, f.pn, error))
        return false;
    if (!options.date.empty()) {
        const std::vector<std::string> parts = split_commas(options.date);
        // Both bytes have to be given: a single byte is refused, so a typical byte is never mixed
        // with one from the command line.
        if (parts.size() != 2) {
            error = "--date: '" + printable(options.date) + "' is not two bytes BYTE8,BYTE9";
            return false;
        }
        if (!parse_byte("--date", parts[0], f.date[0], error) ||
            !parse_byte("--date", parts[1], f.date[1], error))
            return false;
    }
    return true;
}

// The unit and golden ratios, as decimal ratios or raw values; one that rounds to raw 0 is
// warned about, since the library decodes it as 0.0.
bool plan_ratios(const CreateOptions& options, Plan& plan, std::string& error) {
    otp_image::PageFields& f = plan.fields;
    // Refused before either text is parsed. Both write the same field, so otherwise the one parsed
    // last would silently win.
    if (!options.unit.empty() && !options.unitRaw.empty()) {
        error = "--unit and --unit-raw cannot be used together";
        return false;
    }
    if (!options.golden.empty() && !options.goldenRaw.empty()) {
        error = "--golden and --golden-raw cannot be used together";
        return false;
    }
    if (!options.unit.empty() && !parse_ratios("--unit", options.unit, f.unit, error)) return false;
    // Warns only where a positive ratio was lost to rounding. With the factor of 1023, a ratio of
    // 0.0004 comes to about 0.4 and is stored as 0; a ratio typed as 0 was meant and passes
    // without a word.
    if (!options.unit.empty())
        for (std::size_t i = 0; i < 3; ++i)
            if (f.unit[i] == 0 && ratio_is_positive(options.unit, i))
                plan.warnings.push_back(std::string("--unit: ") +
                                        (i == 0   ? "R/G"
                                         : i == 1 ? "B/G"
                                                  : "Gr/Gb") +
                                        " rounds to raw 0, which the library decodes as 0.0");
    // Raw values get no such warning, since a raw 0 here is exactly what was typed.
    if (!options.unitRaw.empty() && !parse_raw_ratios("--unit-raw", options.unitRaw, f.unit, error))
        return false;
    if (!options.golden.empty() && !parse_ratios("--golden", options.golden, f.golden, error))
        return false;
    if (!options.goldenRaw.empty() &&
        !parse_raw_ratios("--golden-raw", options.goldenRaw, f.golden, error))
        return false;
    return true;
}

// The steps run from left to right and stop at the first that fails, so error holds one message.
// After a failure the plan is only partly filled and must not be used.
bool make_plan(const CreateOptions& options, Plan& plan, std::string& error) {
    return plan_pages(options, plan, error) &&
           parse_byte("--fill", options.fill, plan.fill, error) &&
           plan_fields(options, plan, error) && plan_ratios(options, plan, error);
}

// Cannot fail: everything that could be wrong was refused in make_plan.
otp_image::Image build_image(const Plan& plan) {
    // The fill byte goes down first and the pages are laid over it. Pages without data are cleared
    // to zero again below, so the fill does not show in them.
    otp_image::Image image = otp_image::blank_image(plan.fill);
    for (std::size_t p = 0; p < otp_image::kPageCount; ++p) {
        // Pages lie back to back from the start of the image, page p at p times kPageSize.
        std::uint8_t* page = image.data() + p * otp_image::kPageSize;
        if (plan.data[p]) {
            // A copy for each page, because the flag differs between pages while the other fields
            // are the same in all of them.
            otp_image::PageFields fields = plan.fields;
            // A data page counts as written unless --flag says otherwise; with 0=blank it keeps
            // its data and carries the flag 0x00.
            fields.flag = plan.flag[p].value_or(otp_image::kPageValidFlag);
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
        // Comes after both branches, because each of them may have stored the right checksum and
        // would undo this one. The cast wraps, so a right value of 0xFF is spoiled to 0x00 and
        // still differs.
        if (plan.badChecksum[p]) {
            // Any value but the right one; +1 keeps it close, so it looks like one flipped read.
            page[otp_image::field::kChecksum] =
                    static_cast<std::uint8_t>(otp_image::calculated_checksum(page) + 1);
        }
    }
    return image;
}

// A reader never sees a half-written image and a failure leaves nothing behind. --force
// replaces a regular file only, keeping its mode; anything else at the path (a device node, a
// symlink, a FIFO, ...) is refused, since replacing it would break whatever it stands for.
bool write_atomically(const std::string& path, const otp_image::Image& image, bool force,
                      std::string& error) {
    const std::string shown = printable(path, 200);
    struct stat existing;
    // lstat looks at the path itself, so a symlink is seen as a symlink and refused below, not
    // followed to its target. A failed call counts as nothing being there; a path that cannot be
    // written then fails when the output is opened.
    const bool exists = lstat(path.c_str(), &existing) == 0;
    // Tested before force is considered, so that --force cannot get past it.
    if (exists && !S_ISREG(existing.st_mode)) {
        error = shown + ": " + file_kind(existing.st_mode) +
                (force ? ", which --force does not replace (it replaces regular files only)"
                       : "; not written");
        return false;
    }
    if (exists && !force) {
        error = shown + ": already exists (use --force to overwrite it)";
        return false;
    }
    // The one writer of every output: a temporary file beside the target, put in place whole
    // (a replaced file keeps its mode), removed by the interrupt trap.
    install_interrupt_trap();
    OutputFile out;
    if (!out.open(path, error, force)) return false;
    (void)std::fwrite(image.data(), 1, image.size(), out.get());
    // The last look before the file is put in place: an interrupt during the write drops the
    // temporary file, and what was at the path stays.
    if (g_interrupted) {
        out.discard();
        error = shown + ": interrupted; nothing was written";
        return false;
    }
    return out.commit(error);
}

// Returns the exit status of the verb. A lot takes its own way out before any plan is made, so the
// options of a single image are not even parsed there.
int run_create(const CreateOptions& options) {
    if (options.lotGiven)
        return write_sample_lot({options.output, options.lot, options.seed, options.faulty,
                                 options.force, options.shift, options.spread});
    Plan plan;
    std::string error;
    if (!make_plan(options, plan, error)) return fail(error);
    // Warnings go to stderr, so they do not mix with an image written to stdout.
    for (const std::string& warning : plan.warnings)
        (void)std::fprintf(stderr, "s5k4h7-otp: warning: %s\n", warning.c_str());
    const otp_image::Image image = build_image(plan);
    if (options.output == "-") {
        // An image on a terminal is noise that can upset it; a pipe or a file is what is meant.
        if (isatty(STDOUT_FILENO) != 0)
            return fail("-o -: standard output is a terminal; redirect it to a file or a pipe");
        // A short count means that stdout refused part of the image, for instance on a full disk;
        // the reason is taken from errno.
        if (std::fwrite(image.data(), 1, image.size(), stdout) != image.size())
            return fail(std::string("standard output: ") + std::strerror(errno));
        return kExitOk;  // main checks the final flush
    }
    if (!write_atomically(options.output, image, options.force, error)) return fail(error);
    return kExitOk;
}

}  // namespace

namespace {

// What one image holds.
CLI::Option_group* add_image_options(CLI::App* c, CreateOptions* options) {
    // CLI11 keeps the pointers into options and writes through them when it parses, so options has
    // to live until then. Membership of this group also matters later: mixed_options refuses its
    // members together with --lot.
    CLI::Option_group* image = c->add_option_group("One image", "What the image holds");
    image->add_option("--pages", options->pages,
                      "Pages that carry data: a list such as 0 or 0,2, or none")
            ->capture_default_str();
    // Bound to a vector, so each use of the option adds an entry, and plan_pages sees them in the
    // order of the command line.
    image->add_option("--flag", options->flags,
                      "Flag byte of a page: PAGE=written (0x40), PAGE=blank (0x00) or PAGE=BYTE; "
                      "repeatable (default: written for data pages, blank for the others)");
    image->add_option("--bad-checksum", options->badChecksums,
                      "Store a wrong checksum in PAGE, to test a host's error path; repeatable");
    image->add_option("--fill", options->fill, "Byte for the unused area, bytes 126 to 849")
            ->capture_default_str();
    image->add_option("--mid", options->mid, "Module ID, a byte");
    image->add_option("--pn", options->pn, "Part number, 24 bits");
    image->add_option("--sensor-id", options->sensorId, "Sensor ID, a byte");
    image->add_option("--lens-id", options->lensId, "Lens ID, a byte");
    image->add_option("--vcm-id", options->vcmId, "VCM ID, a byte");
    image->add_option("--date", options->date, "Date, two bytes: BYTE8,BYTE9");
    image->add_option("--phase", options->phase, "Phase, a byte");
    image->add_option("--mf-status", options->mfStatus, "M/f status, a byte");
    image->add_option("--irf-id", options->irfId, "IR filter ID, a byte");
    image->add_option("--unit", options->unit,
                      "Unit ratios R/G,B/G,Gr/Gb as decimals, e.g. 0.596,0.58,1");
    image->add_option("--unit-raw", options->unitRaw,
                      "Unit ratios as raw 16-bit values (ratio x 1023)");
    image->add_option("--golden", options->golden, "Golden ratios R/G,B/G,Gr/Gb as decimals");
    image->add_option("--golden-raw", options->goldenRaw, "Golden ratios as raw 16-bit values");
    return image;
}

// A sample lot's options; the --lot option itself is returned.
CLI::Option* add_sample_lot_options(CLI::App* c, CreateOptions* options, CLI::Option_group*& lot) {
    // The group goes back through the reference and the --lot option as the result, since the
    // caller needs both for mixed_options.
    lot = c->add_option_group("A sample lot", "Instead of one image");
    // The check refuses 0 as well, so a lot that was given holds at least one module.
    CLI::Option* lotOption = lot->add_option("--lot", options->lot,
                                             "Write a sample lot of N modules into the folder -o "
                                             "names, instead of one image")
                                     ->option_text("N")
                                     ->check(whole_number("of modules", 1, 10000000));
    lot->add_option("--seed", options->seed,
                    "The lot's seed: the same seed makes the same lot (default 1)")
            ->option_text("N")
            ->check(whole_number("", 0, ~0ull));
    lot->add_option("--faulty", options->faulty,
                    "The share of faulty modules in the lot (no valid page, a bad checksum, a "
                    "wrong size, a duplicate; default 0.1)")
            ->option_text("SHARE")
            ->check(decimal_number("a share from 0 to 1, such as 0.1", "SHARE"));
    lot->add_option("--shift", options->shift,
                    "Move every unit ratio of the lot by this share (0.01: 1% higher), to make a "
                    "drifted lot on purpose")
            ->option_text("SHARE")
            ->check(decimal_number("a share such as 0.01 for 1%", "SHARE"));
    lot->add_option("--spread", options->spread,
                    "Scale the lot's spread around its golden ratios by this factor (1: the usual)")
            ->option_text("FACTOR")
            ->check(decimal_number("a factor from 0 to 10", "FACTOR"));
    return lotOption;
}

// The refusal of an option of the other kind of output, or "".
std::string mixed_options(const CreateOptions& options, const CLI::Option_group* image,
                          const CLI::Option_group* lot, const CLI::Option* lotOption) {
    // The first option of a group that was used on the command line, apart from except, or null.
    // count() is the number of uses, so a default such as the 0 of --pages does not count as
    // given.
    const auto firstGiven = [](const CLI::Option_group* group,
                               const CLI::Option* except) -> const CLI::Option* {
        const std::vector<const CLI::Option*> members = group->get_options();
        const auto given = std::find_if(members.begin(), members.end(), [except](auto* option) {
            return option != except && option->count() > 0;
        });
        return given == members.end() ? nullptr : *given;
    };
    // Catches, for example, --seed 5 without --lot. The other direction, --lot 100 with --mid 7,
    // is caught by the next test. -o and --force belong to neither group, so both kinds of output
    // take them.
    if (const CLI::Option* given = firstGiven(lot, lotOption); !options.lotGiven && given) {
        return given->get_name() +
               ": an option of a lot, which only --lot N takes; nothing was written";
    }
    if (const CLI::Option* given = firstGiven(image, nullptr); options.lotGiven && given) {
        return given->get_name() +
               ": an option of one image, which --lot does not take (a lot makes its "
               "own modules)";
    }
    return "";
}

}  // namespace

void add_create_command(CLI::App& app, int* status) {
    // Shared because parsing happens after this function has returned: the copy held by the
    // callback below keeps alive the fields that CLI11 writes to.
    auto options = std::make_shared<CreateOptions>();
    CLI::App* c = app.add_subcommand(
            "create",
            "Write an 850-byte OTP image from options, with every checksum computed. Pages that "
            "carry no data are left unburned (all 0x00).");
    c->add_option("-o,--output", options->output,
                  "The image file to write; '-' writes it to stdout")
            ->required();
    c->add_flag("--force", options->force,
                "Replace the output file if it exists (a regular file only; its mode is kept), or "
                "with --lot a lot this tool made there");
    // Each group's options belong to one kind of output: one image's to one image, a lot's to
    // --lot. The refusal of the others reads the groups, so an option added to a group is
    // refused with the other kind as well.
    CLI::Option_group* image = add_image_options(c, options.get());
    c->footer(
            "Numbers are decimal or hex with 0x. Fields not given keep the values of a typical\n"
            "module (MID 0x7, PN 0x4b4837, unit 0x262,0x251,0x3ff, golden 0x259,0x248,0x400).\n\n" +
            exit_status_help("create"));
    CLI::Option_group* lot = nullptr;
    CLI::Option* lotOption = add_sample_lot_options(c, options.get(), lot);
    // Runs once the subcommand is parsed, which is why the counts of the options can be read here
    // and not earlier. The result travels through status, as the callback itself returns nothing.
    c->callback([options, status, image, lot, lotOption] {
        options->lotGiven = lotOption->count() > 0;
        if (const std::string problem = mixed_options(*options, image, lot, lotOption);
            !problem.empty()) {
            *status = fail(problem);
            return;
        }
        *status = run_create(*options);
    });
}

}  // namespace s5k4h7_otp
