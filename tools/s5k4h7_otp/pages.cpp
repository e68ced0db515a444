// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// pages: explains all three white-balance pages of an image, as a freshly loaded library would
// judge them, with an annotated hex view of the 126 page bytes.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "help.h"
#include "otp_image.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// Implements the `pages` subcommand, which reports how the three white-balance pages of one image
// would be judged. `add_pages_command` binds the command line to a shared `PagesOptions`, and its
// callback hands that to `run_pages`. That reads the image, refuses one too short to hold the
// pages, and has `otp_image::analyse` build a single `ImageReport`. The report then feeds either
// one JSON document or the text view: a table, the choice with its reasons, and a hex dump. The
// length check must stay ahead of the analysis and the printing, since they index the raw bytes
// without checking a length themselves.
enum class Color { kAuto, kAlways, kNever };

// Filled in by CLI11 while it parses and read when the callback runs. `colorText` stays as text
// until the hex view is printed, and has no effect with `json`.
struct PagesOptions {
    std::string file;
    bool json = false;
    std::string colorText = "auto";
    InputFormat format;
};

// Each page byte's field, as a one-letter mark for the hex view and a colour.
struct FieldInfo {
    char mark;
    const char* sgr;  // ANSI colour of the bytes
};

// `offset` counts from the start of a page, not of the image. The entries are static, so the
// returned reference stays valid after the call.
const FieldInfo& field_of(std::size_t offset) {
    namespace f = otp_image::field;
    static const FieldInfo flag{'F', "1;36"}, id{'i', "33"}, pn{'p', "33"}, date{'d', "33"},
            unit{'U', "32"}, golden{'G', "34"}, tail{'.', "2"}, crc{'C', "1;35"};
    if (offset == f::kFlag) return flag;
    // PN and date are picked out before the broader range tests: they would otherwise fall under
    // `offset < f::kUnitRg` and be marked as plain identification. From there on each test relies
    // on the ones above it for its lower bound, so the order cannot be changed freely.
    if (offset >= f::kPn && offset < f::kPn + 3) return pn;
    if (offset == f::kDate || offset == f::kDate + 1) return date;
    if (offset < f::kUnitRg) return id;
    if (offset < f::kGoldenRg) return unit;
    if (offset < f::kTail) return golden;
    if (offset < f::kChecksum) return tail;
    return crc;
}

// Like `FieldInfo::sgr`, this holds only the parameters; `print_hex` adds the escape before them
// and the closing "m".
constexpr const char* kBad = "1;41;97";  // a byte that makes the page fail: white on red

std::string hex2(unsigned v) {
    char t[8];
    (void)std::snprintf(t, sizeof t, "0x%02x", v);
    return t;
}

std::string ratio_text(std::uint16_t raw) {
    char t[40];
    (void)std::snprintf(t, sizeof t, "0x%04x %f", raw,
                        static_cast<double>(otp_image::decode_ratio(raw)));
    return t;
}

// The macro serves as a format string that takes the actual size and then the expected one. The
// result is quoted inside the verdict, which both the text and the JSON output use.
std::string size_verdict(std::size_t size) {
    if (size == otp_image::kImageSize) return "the size the library accepts";
    char message[96];
    (void)std::snprintf(message, sizeof message, OTP_MESSAGE_BUFFER_SIZE,
                        static_cast<unsigned>(size), otp_image::kImageSize);
    return std::string("the library rejects this size: \"") + message + "\"";
}

// A line without the blanks its columns leave at its end.
void print_line(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
}

// Pads but never cuts: "flag" at width 12 gains eight blanks, while a text already wider than its
// column is kept whole and pushes the rest of the line to the right.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

void print_table(const otp_image::ImageReport& report) {
    // `cell` is any callable that turns one page's report into text; it is called once per page,
    // and the line is printed before `row` returns. That is why the ratio rows below may pass
    // `c_str()` of a label that lives for only one turn of their loop.
    const auto row = [&](const char* label, auto cell) {
        std::string line = "  " + padded(label, 12);
        for (const otp_image::PageReport& p : report.pages) line += " " + padded(cell(p), 22);
        print_line(line);
    };
    // The heading starts with an empty label of the same width as the row labels, so that each
    // page title stands over its column.
    std::string head = "  " + padded("", 12);
    for (std::size_t i = 0; i < otp_image::kPageCount; ++i)
        head += " " + padded("page " + std::to_string(i), 22);
    print_line(head);
    row("offset", [](const otp_image::PageReport& p) { return std::to_string(p.offset); });
    row("flag", [](const otp_image::PageReport& p) {
        return hex2(p.fields.flag) + (p.flagValid ? " written" : " not written");
    });
    row("checksum", [](const otp_image::PageReport& p) {
        // The widest form, such as "0x12 calc 0x34 BAD", takes 18 characters and so fits the
        // 22-character column.
        return hex2(p.storedChecksum) + " calc " + hex2(p.calculatedChecksum) +
               (p.checksumMatches ? " ok" : " BAD");
    });
    row("MID", [](const otp_image::PageReport& p) { return hex2(p.fields.mid); });
    row("PN", [](const otp_image::PageReport& p) {
        char t[16];
        (void)std::snprintf(t, sizeof t, "0x%06x", p.fields.pn);
        return std::string(t);
    });
    row("SenserID", [](const otp_image::PageReport& p) { return hex2(p.fields.sensorId); });
    row("LensID", [](const otp_image::PageReport& p) { return hex2(p.fields.lensId); });
    row("VCMID", [](const otp_image::PageReport& p) { return hex2(p.fields.vcmId); });
    row("Date", [](const otp_image::PageReport& p) {
        return hex2(p.fields.date[0]) + "/" + hex2(p.fields.date[1]);
    });
    row("Phase", [](const otp_image::PageReport& p) { return hex2(p.fields.phase); });
    row("M/f_Status", [](const otp_image::PageReport& p) { return hex2(p.fields.mfStatus); });
    row("IRf_ID", [](const otp_image::PageReport& p) { return hex2(p.fields.irfId); });
    // These names are matched by index to the `unit` and `golden` arrays, so their order has to
    // follow the order of the ratios there. The keys in `page_json` depend on the same order.
    const char* names[] = {"R/G", "B/G", "Gr/Gb"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string label = std::string("Unit ") + names[i];
        row(label.c_str(),
            [i](const otp_image::PageReport& p) { return ratio_text(p.fields.unit[i]); });
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string label = std::string("Golden ") + names[i];
        row(label.c_str(),
            [i](const otp_image::PageReport& p) { return ratio_text(p.fields.golden[i]); });
    }
}

void print_hex(const std::uint8_t* data, const otp_image::ImageReport& report, bool color) {
    // The inner loop always runs a full row without testing for the end of the page, so the page
    // size must be a multiple of this. Otherwise the last row would show bytes beyond the page and
    // give them the checksum mark.
    constexpr std::size_t kPerRow = 14;  // three rows a page
    std::printf(
            "\n  marks: F flag, i identification, p PN, d date, U unit ratios, G golden ratios,\n"
            "         . tail, C checksum; %s\n",
            color ? "red: the byte that fails the page" : "^ under a byte that fails the page");
    for (std::size_t p = 0; p < otp_image::kPageCount; ++p) {
        const otp_image::PageReport& page = report.pages[p];
        for (std::size_t row = 0; row < otp_image::kPageSize; row += kPerRow) {
            std::string bytes, marks;
            bool anyBad = false;
            for (std::size_t i = row; i < row + kPerRow; ++i) {
                const FieldInfo& f = field_of(i);
                // Only the flag and the checksum byte can be marked bad, each on its own test, so
                // one page may show both. A mismatch is marked at the stored checksum, whichever
                // byte of the page caused it.
                const bool bad = (i == otp_image::field::kFlag && !page.flagValid) ||
                                 (i == otp_image::field::kChecksum && !page.checksumMatches);
                anyBad = anyBad || bad;
                char cell[8];
                (void)std::snprintf(cell, sizeof cell, "%02x", data[page.offset + i]);
                // Colour is reset after each byte and before the blank, so a red background does
                // not run into the gap between bytes.
                if (color)
                    bytes += std::string("\x1b[") + (bad ? kBad : f.sgr) + "m" + cell + "\x1b[0m ";
                else
                    bytes += std::string(cell) + " ";
                // Each mark takes three characters, as a byte and its blank do. A failing flag
                // gives "F^ ", with the letter under the first hex digit and the caret under the
                // second.
                marks += std::string(1, f.mark) + (bad ? "^ " : "  ");
            }
            char where[16];
            (void)std::snprintf(where, sizeof where, "0x%02zx", page.offset + row);
            // The page label appears on the first row only. With a two-digit offset, the text
            // before the bytes is 11 characters wide, which the indent of the marks line repeats;
            // a change to one needs the same change to the other.
            print_line("  " + (row == 0 ? "p" + std::to_string(p) : std::string("  ")) + " " +
                       where + "  " + bytes);
            // Without colour the marks are the only key to the fields, so every row gets them.
            // With colour they are printed just for a row that holds a failing byte.
            if (!color || anyBad) print_line("           " + marks);
        }
    }
}

// `verdict` comes in separately because the verdicts are kept in the `ImageReport`, beside the
// pages and not inside them.
nlohmann::json page_json(const std::uint8_t* data, const otp_image::PageReport& p,
                         const std::string& verdict) {
    std::string bytes;
    // The bytes are joined without separators, two lower-case digits each, so the string is twice
    // as long as the page.
    for (std::size_t i = 0; i < otp_image::kPageSize; ++i) {
        char cell[4];
        (void)std::snprintf(cell, sizeof cell, "%02x", data[p.offset + i]);
        bytes += cell;
    }
    // Gives each ratio as both its stored raw value and its decoded number, so that a reader of
    // the JSON need not know the scale.
    const auto ratios = [](const std::array<std::uint16_t, 3>& raw) {
        nlohmann::json out = nlohmann::json::object();
        const char* names[] = {"r_over_g", "b_over_g", "gr_over_gb"};
        for (std::size_t i = 0; i < 3; ++i)
            out[names[i]] = {{"raw", raw[i]}, {"ratio", otp_image::decode_ratio(raw[i])}};
        return out;
    };
    // The JSON library makes an object of a braced list whose elements are all pairs starting with
    // a string. The inner list for "date" holds two plain numbers, so it becomes an array.
    return {{"index", p.index},
            {"bytes", bytes},
            {"offset", p.offset},
            {"flag", p.fields.flag},
            {"flag_written", p.flagValid},
            {"stored_checksum", p.storedChecksum},
            {"calculated_checksum", p.calculatedChecksum},
            {"checksum_matches", p.checksumMatches},
            {"examined", p.examined},
            {"verdict", verdict},
            {"mid", p.fields.mid},
            {"pn", p.fields.pn},
            {"sensor_id", p.fields.sensorId},
            {"lens_id", p.fields.lensId},
            {"vcm_id", p.fields.vcmId},
            {"date", {p.fields.date[0], p.fields.date[1]}},
            {"phase", p.fields.phase},
            {"mf_status", p.fields.mfStatus},
            {"irf_id", p.fields.irfId},
            {"unit", ratios(p.fields.unit)},
            {"golden", ratios(p.fields.golden)}};
}

bool use_color(Color color) {
    // An explicit choice wins over both the environment and the terminal test.
    if (color != Color::kAuto) return color == Color::kAlways;
    const char* noColor = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    // The test is on standard output, so a pipe or a file gets no escape codes under auto. An
    // empty NO_COLOR counts as unset, and an unset TERM does not count as dumb.
    return isatty(STDOUT_FILENO) != 0 && !dumb && (noColor == nullptr || *noColor == '\0');
}

int run_pages(const PagesOptions& options) {
    InputImage image;
    std::string error;
    if (!read_input(options.file, options.format, image, error)) return fail(error);
    const std::size_t size = image.bytes.size();
    // The minimum is the length of the pages, not the size the library accepts. An image of
    // another size that still holds all three pages is analysed and shown, with the size verdict
    // saying that it is rejected.
    if (size < otp_image::kPagesBytes)
        return fail(printable(image.name, 200) + ": " + std::to_string(size) +
                    " bytes, too short to hold the " + "three pages (" +
                    std::to_string(otp_image::kPagesBytes) + " bytes); " + size_verdict(size));
    // `analyse` gets a pointer and no length, so the check above is what guarantees that there are
    // enough bytes behind it.
    const otp_image::ImageReport report = otp_image::analyse(image.bytes.data());

    // Returns before any of the text output, so standard output carries a single JSON document and
    // nothing else.
    if (options.json) {
        nlohmann::json pages = nlohmann::json::array();
        for (std::size_t i = 0; i < otp_image::kPageCount; ++i)
            pages.push_back(page_json(image.bytes.data(), report.pages[i], report.verdicts[i]));
        // `chosen_page` is null when no page is valid. Both arms of that choice are wrapped as
        // JSON values because a conditional expression needs one common type.
        nlohmann::json doc = {{"size", size},
                              {"size_accepted", size == otp_image::kImageSize},
                              {"size_verdict", size_verdict(size)},
                              {"pages", pages},
                              {"chosen_page", report.chosenPage < otp_image::kNoValidPage
                                                      ? nlohmann::json(report.chosenPage)
                                                      : nlohmann::json(nullptr)}};
        add_file_name(doc, image.name);
        std::printf("%s\n", json_text(doc).c_str());
        return kExitOk;
    }
    std::printf("%s: %zu bytes, %s\n\n", printable(image.name, 200).c_str(), size,
                size_verdict(size).c_str());
    print_table(report);
    std::printf("\n");
    // The library judges the size before it looks at a page: of a buffer it rejects, say what
    // it would choose in an 850-byte one, not that it chooses.
    const bool accepted = size == otp_image::kImageSize;
    if (!accepted)
        std::printf("  A freshly loaded library rejects this size before it looks at a page.\n");
    // Within each pair both formats must take the same arguments, since only the format depends on
    // `accepted`.
    if (report.chosenPage < otp_image::kNoValidPage)
        std::printf(accepted ? "  A freshly loaded library chooses page %d.\n"
                             : "  In an 850-byte buffer it would choose page %d.\n",
                    report.chosenPage);
    else
        std::printf(accepted ? "  A freshly loaded library finds no valid page: "
                               "\"" OTP_MESSAGE_NO_VALID_PAGE "\".\n"
                             : "  In an 850-byte buffer it would find no valid page.\n");
    for (std::size_t i = 0; i < otp_image::kPageCount; ++i)
        std::printf("    page %zu: %s\n", i, report.verdicts[i].c_str());
    // The validator on `--color` lets just three words through, so whatever is neither "always"
    // nor "never" here is "auto".
    print_hex(image.bytes.data(), report,
              use_color(options.colorText == "always"  ? Color::kAlways
                        : options.colorText == "never" ? Color::kNever
                                                       : Color::kAuto));
    // Success means that the report was printed: an image with no valid page, or of a rejected
    // size, ends with this status too.
    return kExitOk;
}

}  // namespace

namespace {

// CLI11 shows a flag with an optional value as "--color{always}"; people write "--color[=WHEN]".
class PagesFormatter : public HelpFormatter {
  public:
    // Only the displayed name of the one option changes; parsing is unaffected, and every other
    // name goes to the base formatter.
    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        if (!positional && opt->get_name() == "--color") return "--color[=WHEN]";
        return HelpFormatter::make_option_name(opt, positional);
    }
};

}  // namespace

void add_pages_command(CLI::App& app, int* status) {
    // CLI11 keeps references to these members and fills them after this function has returned. The
    // callback below holds a copy of the shared pointer, which keeps them alive as long as the
    // subcommand. `status` is captured as a bare pointer, so what it points to must outlive the
    // parse.
    auto options = std::make_shared<PagesOptions>();
    CLI::App* c = app.add_subcommand(
            "pages",
            "Show all three white-balance pages of FILE, which page a freshly loaded library "
            "would choose and why, and an annotated hex view of the page bytes");
    c->formatter(std::make_shared<PagesFormatter>());
    c->footer(exit_status_help("pages"));
    c->add_option("FILE", options->file, "OTP image, raw or hex dump; '-' reads stdin")->required();
    c->add_flag("--json", options->json, "Print a JSON document instead of text");
    // A flag with an optional value: '--color' alone means always, and never takes the FILE
    // after it as its value; '--color=never' sets one.
    c->add_flag("--color{always}", options->colorText,
                "Colour the hex view: --color or --color=always, --color=never, --color=auto "
                "(the default: on a terminal, unless NO_COLOR is set or TERM is dumb)")
            ->check(CLI::Validator(
                    [](const std::string& text) {
                        // For a CLI11 validator an empty string means that the value is accepted;
                        // any other string is the error shown to the user.
                        if (text == "auto" || text == "always" || text == "never")
                            return std::string();
                        return "'" + printable(text) + "' is not one of auto, always, never";
                    },
                    ""));
    add_format_option(*c, &options->format);
    // Runs only when this subcommand was given. A callback returns nothing, so the exit status
    // travels back through `status`.
    c->callback([options, status] { *status = run_pages(*options); });
}

}  // namespace s5k4h7_otp
