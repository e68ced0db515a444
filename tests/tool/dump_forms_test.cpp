// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The dump reader on what users have: images whose bytes past the pages are random, turned into
// every form by the real tool that writes it, must read back as exactly their bytes (or be
// refused where the dump cannot say its byte order). And the traps, one small fixture each.

#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "input/input.h"
#include "otp_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using s5k4h7_otp::Endian;
using s5k4h7_otp::InputFormat;
using s5k4h7_otp::InputImage;

// Owns one temporary directory: the constructor makes it and the destructor removes it with all it
// holds. The tests keep it as a local variable, so it also goes when an ASSERT returns from a test
// early. Pass it by reference if a helper ever needs it, since a copy's destructor would remove
// the directory while the first object still uses it.
class Scratch {
  public:
    Scratch() {
        // mkdtemp writes the name it picks over the six X's, so the pattern has to be a writable
        // array that ends in them, not a pointer to a literal. Each run gets a directory of its
        // own, so two runs at once do not overwrite each other's m.bin.
        char pattern[] = "/tmp/dump_forms_test.XXXXXX";
        const char* made = mkdtemp(pattern);
        // A gtest ASSERT cannot be used in a constructor, so the whole process stops here. Going
        // on with an empty dir_ would make path("m.bin") give "/m.bin", a file at the root of the
        // system.
        if (made == nullptr) std::abort();
        // made points into pattern, which ends with the constructor, so the string has to take a
        // copy.
        dir_ = made;
    }
    // The single quotes hold because dir_ is the fixed pattern with mkdtemp's letters and digits
    // in it, never a quote. The status is dropped on purpose: a directory that could not be
    // removed does not fail the test.
    ~Scratch() { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // Joins the name and creates nothing. The same name gives the same path each time, which is
    // how the loops below reuse m.bin and m.txt from one image to the next.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Opening for output empties a file that is already there, so a short image written after a long
// one leaves none of the old bytes behind. The stream closes when the function returns, and the
// shell commands that run next then see the whole file.
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Returns the bytes as they are, with no change to line ends. A file that cannot be opened gives
// an empty vector, not an error, so callers that care have to look at the size or compare the
// content.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces are the default-constructed iterator, which marks the end of the stream.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs `command` with $1 the image and its stdout into `out`.
void make_dump(const std::string& command, const std::string& image, const std::string& out) {
    // The command stands inside single quotes, so it must hold none itself; that is why the tables
    // below quote with escaped double quotes. The second sh becomes $0, which leaves the image as
    // $1 and the output as $2. The redirect binds to the last command alone, so a command that
    // writes its text in two steps has to wrap them in braces.
    const std::string cmd = "sh -c '" + command + " > \"$2\"' sh '" + image + "' '" + out + "'";
    // The status is that of the last command in a pipeline, so od stopped early by `head -n 2`
    // does not count as a failure. On a real failure the ASSERT leaves this helper only; the test
    // that called it is marked failed but goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Builds the reader's options from what the tables hold: the name as --format takes it, and the
// byte order. With kUnknown the reader is told no order, which is what makes it refuse word dumps.
InputFormat format_of(const std::string& form, Endian endian = Endian::kUnknown) {
    InputFormat f;
    f.form = form;
    f.endian = endian;
    return f;
}

// A module as one comes off a line: a valid page at `page` with random identification and
// ratios, the other pages blank, and every byte past the pages random; cut or extended to
// `size` (818 and 849 are short reads, 851 and 882 long ones).
Bytes random_module(std::mt19937& rng, std::size_t page, std::size_t size) {
    // The distribution is over int because the standard does not allow an 8-bit type here. The
    // casts below lose nothing, as each draw is 0 to 255.
    std::uniform_int_distribution<int> byte(0, 255);
    otp_image::PageFields fields = otp_image::typical_page();
    fields.mid = static_cast<std::uint8_t>(byte(rng));
    // Three draws fill 24 bits: 0x12, 0x34 and 0x56 would give 0x123456. The fields are all drawn
    // before the image is built from them, so that image_with_valid_page works on the final
    // values; changing a page byte afterwards could leave its checksum out of step.
    fields.pn = static_cast<std::uint32_t>(byte(rng) << 16 | byte(rng) << 8 | byte(rng));
    for (auto& r : fields.unit) r = static_cast<std::uint16_t>(byte(rng) << 8 | byte(rng));
    for (auto& t : fields.tail) t = static_cast<std::uint8_t>(byte(rng));
    const otp_image::Image image = otp_image::image_with_valid_page(page, fields);
    Bytes bytes(image.begin(), image.end());
    // Cuts the image for 818 and 849 and adds zero bytes for 851 and 882. It has to come before
    // the loop, which then writes random values over the added zeros too and stops at the new
    // size.
    bytes.resize(size);
    for (std::size_t i = otp_image::kPagesBytes; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(byte(rng));
    // The caller compares this vector with what the reader gives back, so it is both the input and
    // the expected result.
    return bytes;
}

// One row: a shell command that dumps the image, how the reader is called on the result, and what
// must come of it. A command whose words need a byte order tends to stand in two rows, as
// "hexdump" does: refused with kUnknown, read back exactly with kLittle.
struct Form {
    // Goes into the failure trace and, with the size, into the tally's key. Two rows of the same
    // name would be added up as one there.
    const char* name;
    // Has to write the dump to its standard output and must hold no single quote, since the whole
    // script is quoted with them. It may leave a work file beside the image, as the objcopy rows
    // do with "$1.out"; the next such row writes over it.
    const char* command;  // $1 is the image
    const char* format;   // --format
    // What the reader is told, not what the tool is told. The od and hexdump rows that pass
    // kLittle without an --endian of their own count on a little-endian host, because those tools
    // write words in the host's order. xxd -e writes little-endian words on any host.
    Endian endian;
    // Looked for as a part of the error, so "--endian" would also match a line that says "--endian
    // little". Where the order can only be one, as for xxd -e, the longer text is asked for.
    const char* refusal;  // non-null: the reader must refuse, with this in its line
};

// Every form, by the tool that writes it. Word dumps say nothing of their byte order, so without
// --endian they are refused, naming the option.
const Form kForms[] = {
        {"xxd", "xxd \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -u", "xxd -u \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -c 32", "xxd -c 32 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -g 1", "xxd -g 1 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -g 4", "xxd -g 4 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -a", "xxd -a \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -e", "xxd -e \"$1\"", "auto", Endian::kUnknown, "--endian little"},
        {"xxd -e, --endian little", "xxd -e \"$1\"", "auto", Endian::kLittle, nullptr},
        {"xxd -e -g 2", "xxd -e -g 2 \"$1\"", "auto", Endian::kUnknown, "--endian little"},
        {"xxd -e -g 2, --endian little", "xxd -e -g 2 \"$1\"", "auto", Endian::kLittle, nullptr},
        {"xxd -p", "xxd -p \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -p, one line", "xxd -p \"$1\" | tr -d \"\\n\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -i", "xxd -i \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -i -C", "xxd -i -C \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -b", "xxd -b \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -b -c 8", "xxd -b -c 8 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"xxd -i, the body", "xxd -i < \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"hexdump -C", "hexdump -C \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"hexdump", "hexdump \"$1\"", "auto", Endian::kUnknown, "--endian"},
        {"hexdump, --endian little", "hexdump \"$1\"", "auto", Endian::kLittle, nullptr},
        {"od -t x1", "od -t x1 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -A x -t x1z", "od -A x -t x1z \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -A d -t x1", "od -A d -t x1 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -An -v -tx1", "od -An -v -tx1 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -x", "od -x \"$1\"", "auto", Endian::kUnknown, "--endian"},
        {"od -x, --endian little", "od -x \"$1\"", "auto", Endian::kLittle, nullptr},
        {"od -t x2 --endian=big, --endian big", "od -t x2 --endian=big \"$1\"", "auto",
         Endian::kBig, nullptr},
        {"od -A x -t x4z, --endian little", "od -A x -t x4z \"$1\"", "auto", Endian::kLittle,
         nullptr},
        {"od -An -v -x, --endian little", "od -An -v -x \"$1\"", "auto", Endian::kLittle,
         "dump with 'od -An -v -tx1'"},
        {"od (octal words)", "od \"$1\"", "auto", Endian::kUnknown, "--endian"},
        {"od (octal words), --endian little", "od \"$1\"", "auto", Endian::kLittle, nullptr},
        {"od -b", "od -b \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -t o1", "od -t o1 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -t d1", "od -t d1 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -t u1", "od -t u1 \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -A x -t u1z", "od -A x -t u1z \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -t d2, --endian little", "od -t d2 \"$1\"", "auto", Endian::kLittle, nullptr},
        {"od -t u2 --endian=big, --endian big", "od -t u2 --endian=big \"$1\"", "auto",
         Endian::kBig, nullptr},
        {"od -t o4, --endian little", "od -t o4 \"$1\"", "auto", Endian::kLittle, nullptr},
        {"od -t d4, --endian little", "od -t d4 \"$1\"", "auto", Endian::kLittle, nullptr},
        {"od -t u8, --endian little", "od -t u8 \"$1\"", "auto", Endian::kLittle, nullptr},
        {"hexdump -x", "hexdump -x \"$1\"", "auto", Endian::kUnknown, "--endian"},
        {"hexdump -x, --endian little", "hexdump -x \"$1\"", "auto", Endian::kLittle, nullptr},
        {"hexdump -o, --endian little", "hexdump -o \"$1\"", "auto", Endian::kLittle, nullptr},
        {"hexdump -d, --endian little", "hexdump -d \"$1\"", "auto", Endian::kLittle, nullptr},
        {"hexdump -b", "hexdump -b \"$1\"", "auto", Endian::kUnknown, nullptr},
        {"od -t x1, tabs for blanks", "od -t x1 \"$1\" | tr \" \" \"\\t\"", "auto",
         Endian::kUnknown, nullptr},
        {"od -w8 -t x1, tabs for blanks", "od -w8 -t x1 \"$1\" | tr \" \" \"\\t\"", "auto",
         Endian::kUnknown, nullptr},
        {"xxd, tabs for blanks", "xxd \"$1\" | sed \"s/: /:\\t/; s/  /\\t\\t/\"", "auto",
         Endian::kUnknown, nullptr},
        {"objcopy -O ihex", "objcopy -I binary -O ihex \"$1\" \"$1.out\" && cat \"$1.out\"", "auto",
         Endian::kUnknown, nullptr},
        {"objcopy -O srec", "objcopy -I binary -O srec \"$1\" \"$1.out\" && cat \"$1.out\"", "auto",
         Endian::kUnknown, nullptr},
        {"objcopy -O srec --srec-forceS3",
         "objcopy -I binary -O srec --srec-forceS3 \"$1\" \"$1.out\" && cat \"$1.out\"", "auto",
         Endian::kUnknown, nullptr},
        // SRecord's converter, as module makers' programmers use it: S-records with an S5 count
        // and no termination record by default, and its C array.
        {"srec_cat -Motorola", "srec_cat \"$1\" -Binary -o - -Motorola", "auto", Endian::kUnknown,
         nullptr},
        {"srec_cat -Motorola, with a start address",
         "srec_cat \"$1\" -Binary -execution-start-address 0 -o - -Motorola", "auto",
         Endian::kUnknown, nullptr},
        {"srec_cat -C-Array", "srec_cat \"$1\" -Binary -o - -C-Array", "auto", Endian::kUnknown,
         nullptr},
        {"srec_cat -HEX_Dump", "srec_cat \"$1\" -Binary -o - -HEX_Dump", "auto", Endian::kUnknown,
         nullptr},
        {"srec_cat -ASCII_Hex", "srec_cat \"$1\" -Binary -o - -ASCII_Hex", "auto", Endian::kUnknown,
         nullptr},
        {"srec_cat -Texas_Instruments_TeXT", "srec_cat \"$1\" -Binary -o - -Texas_Instruments_TeXT",
         "auto", Endian::kUnknown, nullptr},
        // Tabs for runs of blanks, whatever the text columns hold: a spreadsheet's cells (a tab
        // for every run) and an editor's or unexpand's (tabs to every eighth column).
        {"xxd, a tab for every run of blanks", "xxd \"$1\" | sed \"s/ \\+/\\t/g\"", "auto",
         Endian::kUnknown, nullptr},
        {"xxd, unexpand -a", "xxd \"$1\" | unexpand -a", "auto", Endian::kUnknown, nullptr},
        {"xxd -g 4, a tab for every run of blanks", "xxd -g 4 \"$1\" | sed \"s/ \\+/\\t/g\"",
         "auto", Endian::kUnknown, nullptr},
        {"xxd -e, unexpand -a, --endian little", "xxd -e \"$1\" | unexpand -a", "auto",
         Endian::kLittle, nullptr},
        {"xxd -e, a tab for every run of blanks, --endian little",
         "xxd -e \"$1\" | sed \"s/ \\+/\\t/g\"", "auto", Endian::kLittle, nullptr},
        {"xxd -b, a tab for every run of blanks", "xxd -b \"$1\" | sed \"s/ \\+/\\t/g\"", "auto",
         Endian::kUnknown, nullptr},
        {"hexdump -C, a tab for every run of blanks", "hexdump -C \"$1\" | sed \"s/ \\+/\\t/g\"",
         "auto", Endian::kUnknown, nullptr},
        {"hexdump -C, unexpand -a", "hexdump -C \"$1\" | unexpand -a", "auto", Endian::kUnknown,
         nullptr},
        {"od -A x -t x1z, a tab for every run of blanks",
         "od -A x -t x1z \"$1\" | sed \"s/ \\+/\\t/g\"", "auto", Endian::kUnknown, nullptr},
        {"od -A x -t x1z, unexpand -a", "od -A x -t x1z \"$1\" | unexpand -a", "auto",
         Endian::kUnknown, nullptr},
        {"od -t u1, a tab for every run of blanks", "od -t u1 \"$1\" | sed \"s/ \\+/\\t/g\"",
         "auto", Endian::kUnknown, nullptr},
        {"hexdump -b, unexpand -a", "hexdump -b \"$1\" | unexpand -a", "auto", Endian::kUnknown,
         nullptr},
        {"srec_cat -HEX_Dump, a tab for every run of blanks",
         "srec_cat \"$1\" -Binary -o - -HEX_Dump | sed \"s/ \\+/\\t/g\"", "auto", Endian::kUnknown,
         nullptr},
        {"i2cdump's table, a tab for every run of blanks",
         "hexdump -v -e \"\\\"%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"   \\\"\" -e \"16/1 \\\"%_p\\\" "
         "\\\"\\\\n\\\"\" \"$1\" | sed \"s/ \\+/\\t/g\"",
         "auto", Endian::kUnknown, nullptr},
        {"xxd, UTF-16LE with its mark",
         "{ printf \"\\377\\376\"; xxd \"$1\" | iconv -t UTF-16LE; }", "auto", Endian::kUnknown,
         nullptr},
        {"hexdump -C, UTF-16BE with its mark",
         "{ printf \"\\376\\377\"; hexdump -C \"$1\" | iconv -t UTF-16BE; }", "auto",
         Endian::kUnknown, nullptr},
        {"od -A x -t x1z, iconv -t UTF-16", "od -A x -t x1z \"$1\" | iconv -t UTF-16", "auto",
         Endian::kUnknown, nullptr},
        {"xxd -p, UTF-8 with its mark", "{ printf \"\\357\\273\\277\"; xxd -p \"$1\"; }", "auto",
         Endian::kUnknown, nullptr},
        {"xxd, CR LF", "xxd \"$1\" | sed \"s/\\$/\\r/\"", "auto", Endian::kUnknown, nullptr},
        {"xxd, blanks after the text column", "xxd \"$1\" | sed \"s/\\$/   /\"", "auto",
         Endian::kUnknown, nullptr},
        {"hexdump -C, blanks and a tab after the text column",
         "hexdump -C \"$1\" | sed \"s/|\\$/|  \\t/\"", "auto", Endian::kUnknown, nullptr},
        {"od -A x -t x1z, blanks after the text column",
         "od -A x -t x1z \"$1\" | sed \"s/\\$/  /\"", "auto", Endian::kUnknown, nullptr},
        {"xxd after '#' comment lines",
         "{ echo \"# module 17, read on the bench\"; echo \"  #\"; "
         "xxd \"$1\"; }",
         "auto", Endian::kUnknown, nullptr},
        {"xxd, UTF-16LE without a mark", "xxd \"$1\" | iconv -t UTF-16LE", "auto", Endian::kUnknown,
         nullptr},
        {"hexdump -C, UTF-16BE without a mark", "hexdump -C \"$1\" | iconv -t UTF-16BE", "auto",
         Endian::kUnknown, nullptr},
        {"i2cdump's table (hexdump -e), its header on top",
         "{ echo \"     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\"; "
         "hexdump -v -e \"\\\"%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"   \\\"\" -e \"16/1 \\\"%_p\\\" "
         "\\\"\\\\n\\\"\" \"$1\"; }",
         "auto", Endian::kUnknown, nullptr},
        {"i2cdump's table, its header above every 256 bytes",
         "hexdump -v -e \"\\\"%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"   \\\"\" -e \"16/1 \\\"%_p\\\" "
         "\\\"\\\\n\\\"\" \"$1\" | awk \"NR % 16 == 1 { print \\\"     0  1  2  3  4  5  6  7  8  "
         "9  a  b  c  d  e  f    0123456789abcdef\\\" } 1\"",
         "auto", Endian::kUnknown, nullptr},
        {"rows with 0x addresses (hexdump -e)",
         "hexdump -v -e \"\\\"0x%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"\\\\n\\\"\" \"$1\"", "auto",
         Endian::kUnknown, nullptr},
        {"an address log, a byte a line (hexdump -e)",
         "hexdump -v -e \"\\\"0x%04_ax \\\" 1/1 \\\"0x%02x\\\" \\\"\\\\n\\\"\" \"$1\"", "auto",
         Endian::kUnknown, nullptr},
        {"xxd, gzip-compressed", "xxd \"$1\" | gzip -n", "auto", Endian::kUnknown, nullptr},
        {"hexdump -C, gzip -9, --format hexdump-C", "hexdump -C \"$1\" | gzip -9n", "hexdump-C",
         Endian::kUnknown, nullptr},
        {"od -t x1 in two gzip members",
         "{ od -t x1 \"$1\" | head -n 20 | gzip -n; od -t x1 \"$1\" | tail -n +21 | gzip -n; }",
         "auto", Endian::kUnknown, nullptr},
        {"base64, --format base64", "base64 \"$1\"", "base64", Endian::kUnknown, nullptr},
};

// OTP_DUMP_IMAGES images of each size (default 40: 200 images, each in every form).
int images_per_size() {
    // Read again at each turn of the loop that calls it, which is cheap beside the tools run in
    // between. A larger number gives a longer random search from the same seed, and its first
    // images of 818 bytes are those of a default run.
    const char* n = std::getenv("OTP_DUMP_IMAGES");
    // atoi gives 0 for text that does not start with a number, and with 0 the loop makes no image
    // at all.
    return n != nullptr ? std::atoi(n) : 40;
}

// Every form of one image at once: one shell for all the tools, not one per form.
void make_every_dump(const std::string& image, const std::string& prefix) {
    // The script has one line for each row of kForms, and the row's index ends the output's name:
    // row 0 writes "m.txt.0", row 1 "m.txt.1". The test finds each dump by that same index, so
    // both loops have to walk the table in the same order.
    std::string script;
    for (std::size_t i = 0; i < std::size(kForms); ++i)
        script +=
                std::string(kForms[i].command) + " > \"$2." + std::to_string(i) + "\" || exit 1\n";
    // The newlines inside the single quotes separate the commands. Each line ends in `|| exit 1`,
    // so the first row whose command fails stops the script; otherwise the status would tell of
    // the last row alone, and a dump left over from the image before could be read in place of the
    // missing one.
    const std::string cmd = "sh -c '" + script + "' sh '" + image + "' '" + prefix + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Writes an image, dumps it in all forms, then reads each dump back and compares. Rows without a
// refusal must return the very bytes, and rows with one must fail with that text. The tools are
// run for real, so they all have to be installed: a missing one fails the script before its dump
// is made.
TEST(DumpForms, RandomModulesReadBackAsExactlyTheirBytesInEveryForm) {
    Scratch scratch;
    // A fixed seed gives the same images on each run of one build, so a failure can be met again.
    // How the distribution turns the generator's numbers into bytes is left to the standard
    // library, so another library may give other images.
    std::mt19937 rng(20261223);
    // None is a multiple of 16, so each dump ends in a short row: 850 is 53 rows and 2 bytes. With
    // 849 and 851 a dump of 16-bit words also ends in half a word. od fills that up with a zero,
    // and its closing offset, octal 0001521 for 849, is what tells the reader to drop the extra
    // byte.
    const std::size_t sizes[] = {818, 849, 850, 851, 882};
    // A map, so the table printed at the end is sorted by name and not in the order of kForms. The
    // pairs start at 0 and 0 when a key is first used.
    std::map<std::string, std::pair<int, int>> tally;  // form and size: read exactly, refused
    for (std::size_t size : sizes) {
        for (int n = 0; n < images_per_size(); ++n) {
            // Takes the three pages in turn. With the default of 40 images, page 0 is the valid
            // one 14 times and pages 1 and 2 are 13 times each.
            const std::size_t page = static_cast<std::size_t>(n % 3);
            const Bytes image = random_module(rng, page, size);
            const std::string bin = scratch.path("m.bin");
            write_file(bin, image);
            // Replaces all the dumps of the image before. It has to follow write_file, since the
            // commands read the image from the disk.
            make_every_dump(bin, scratch.path("m.txt"));
            for (std::size_t i = 0; i < std::size(kForms); ++i) {
                const Form& form = kForms[i];
                // The image's number is part of the trace because the same form can pass on one
                // image and fail on the next. The seed, the size and this number are enough to
                // find it again.
                SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(size) +
                             " bytes, page " + std::to_string(page) + ", image " +
                             std::to_string(n));
                const std::string dump = scratch.path("m.txt." + std::to_string(i));
                // New for each dump, so neither bytes nor an error left from the form before can
                // make this one look right.
                InputImage got;
                std::string error;
                const bool ok = s5k4h7_otp::read_input(dump, format_of(form.format, form.endian),
                                                       got, error);
                // For a row that must be refused, the text is checked as well as the failure. A
                // dump refused for some other reason, say a misread offset, would otherwise pass
                // as the missing byte order.
                if (form.refusal != nullptr) {
                    EXPECT_FALSE(ok);
                    EXPECT_NE(error.find(form.refusal), std::string::npos) << error;
                    // Command-line users get this error as one message, so a line break inside it
                    // counts as a failure here.
                    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
                    // A bool adds 0 or 1. The EXPECTs above let the loop go on, so a dump wrongly
                    // accepted is reported and simply not counted as refused.
                    tally[std::string(form.name) + " " + std::to_string(size)].second += !ok;
                } else {
                    // Stops the whole test at the first dump that should have been read and was
                    // not; the forms and images after it are not tried, and the tally is not
                    // printed.
                    ASSERT_TRUE(ok) << error;
                    // Without this a reader that took the text itself for a raw image would be
                    // told of by its bytes alone. The flag says directly that it saw no dump.
                    EXPECT_TRUE(got.fromDump) << got.form;
                    EXPECT_EQ(got.bytes, image) << "read as " << got.form;
                    tally[std::string(form.name) + " " + std::to_string(size)].first +=
                            ok && got.bytes == image;
                }
            }
        }
    }
    // It is enough that the variable is set; its value is not looked at. In a default run that
    // passes, each row shows 40 in one column and 0 in the other.
    if (std::getenv("OTP_DUMP_TALLY") != nullptr)
        for (const auto& [form, counts] : tally)
            std::printf("%-40s read exactly %4d  refused %4d\n", form.c_str(), counts.first,
                        counts.second);
}

// Bytes 126 on: whatever a real module holds there, its text columns included.
Bytes module_with_tail(const std::string& tail) {
    // Page 0 is the valid one and its fields are the typical ones, so the first bytes are the same
    // in each image made here. The sed commands in the trap table count on that when they look for
    // text such as "0x40" or "KH7" in a given line.
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    Bytes bytes(image.begin(), image.end());
    // std::copy does not look at the room left, so the tail must end within the image. The longest
    // one used is 720 characters from byte 126, which ends before byte 846 of 850.
    std::copy(tail.begin(), tail.end(), bytes.begin() + otp_image::kPagesBytes + 2);
    return bytes;
}

// A module whose 16-bit words, swapped, also hold a valid page 0: an od -x read in the wrong
// order decodes to another module's record.
Bytes module_valid_in_both_byte_orders() {
    // Has no end condition and leaves by the return on the first match. Each seed gives 256
    // candidates to the inner loop, and since nothing is random, the same module comes out on each
    // run.
    for (int seed = 0;; ++seed) {
        otp_image::PageFields fields = otp_image::typical_page();
        // Swapping the bytes of each pair brings the second byte of the page to the front, where
        // the flag is looked for. Setting it here means that just the checksum is left to search
        // for.
        fields.mid = otp_image::kPageValidFlag;  // the swapped page's flag
        fields.tail[0] = static_cast<std::uint8_t>(seed);
        for (int last = 0; last < 256; ++last) {
            // The last byte of the tail is the quick dial: it changes the sums of both readings.
            // The image is built anew for each value, so the page read in its proper order keeps a
            // checksum that fits.
            fields.tail[otp_image::field::kTailSize - 1] = static_cast<std::uint8_t>(last);
            const otp_image::Image image = otp_image::image_with_valid_page(0, fields);
            otp_image::Image swapped = image;
            // Swaps 0 with 1, 2 with 3 and so on, as a reader with the wrong byte order would. The
            // test on i + 1 keeps the last swap inside the image and would leave an odd last byte
            // where it is.
            for (std::size_t i = 0; i + 1 < swapped.size(); i += 2)
                std::swap(swapped[i], swapped[i + 1]);
            // The swapped page is accepted when the sum worked out over it equals the checksum
            // byte it happens to hold. What is returned is the unswapped image, since that is what
            // the tools are to dump.
            if (otp_image::calculated_checksum(swapped.data()) ==
                swapped[otp_image::field::kChecksum])
                return Bytes(image.begin(), image.end());
        }
    }
}

// Runs one command for each trap and reads its output. The traps are of two kinds: dumps that are
// whole but easy to take for another form, which must give back the image, and dumps changed by
// sed, awk, head and the like, which must be refused at the right place.
TEST(DumpForms, TrapsInTheTextColumnOrInTheWordsChangeNoByte) {
    Scratch scratch;
    // A row of kForms with an image of its own. A new trap needs its exact refusal text, or
    // nullptr if the dump is sound.
    struct Trap {
        const char* name;
        // What the command dumps, and for a trap that must be read also the expected result. In
        // refused traps such as `echo zz` the command may ignore it.
        Bytes image;
        // The same quoting rules as in kForms. An awk field is written \$1, because the inner
        // shell would put the image's path in place of a bare $1.
        const char* command;
        Endian endian;
        const char* refusal;
        // Has a default so that just the traps that name a tool have to give it; for that it must
        // stay the last member. Any member added after it would need a default too.
        const char* format = "auto";
    };
    // Makes the text column hold what looks like the output of xxd -i. A reader that searched the
    // text for a C array before it settled on the layout would return the single byte 0x40.
    const Bytes cArray = module_with_tail("unsigned char x[] = {0x40};");
    // Holds the characters that close or open a text column in hexdump -C and od -z, the '*' of a
    // folded run, and a piece that looks like an xxd row with its offset. The reader has to find
    // the column by its place in the row, not by the first marker it meets.
    const Bytes markers = module_with_tail("|>< *|\"'  00000010: 4007 || >x< {");
    // 16-byte lines that repeat, not zeros: od and hexdump fold them into '*'.
    std::string pattern;
    // Gives each byte the hex digit of its offset's last place. The tail starts at byte 126, so i
    // = 0 gives index 14, 'e', and i = 2 gives '0' at byte 128, the start of a row. The rows from
    // 128 up to 832 are thus all "0123456789abcdef" and fold. Without the 14 they would still
    // repeat, but would not start at '0'.
    for (int i = 0; i < 720; ++i) pattern += static_cast<char>("0123456789abcdef"[(i + 14) % 16]);
    // A reader that filled a '*' with zeros, or left the run out, would pass on a blank module of
    // zeros or fail by size. Here the bytes have to be copies of the row before the star.
    const Bytes folded = module_with_tail(pattern);
    const Bytes bothOrders = module_valid_in_both_byte_orders();
    // No byte a text column shows as itself: xxd's column is all dots in either byte order.
    Bytes dots(850);
    // The values run from 1 to 30, all control characters, which xxd shows as dots. A text column
    // of dots fits any order of the bytes, so it cannot confirm the little-endian reading of xxd
    // -e, and the order must still be asked for.
    for (std::size_t i = 0; i < dots.size(); ++i) dots[i] = static_cast<std::uint8_t>(1 + i % 30);
    // 1,024 zero bytes as xxd -g4 writes them: groups of eight 0s look like xxd -b's bits, and
    // only the text column (16 characters, not 6) tells the forms apart.
    const Bytes zeros(1024, 0);
    // The numbers in the refusals follow from the edit. `sed 3d` on an xxd dump drops the row at
    // offset 0x20, so the third line left says 0x30, 48, where two rows end at 32. On S-records
    // the first line is the header, so `3d` drops the data at 16, and the next record says 32
    // where the data ends at 16.
    const Trap traps[] = {
            {"a C array in xxd's text column", cArray, "xxd \"$1\"", Endian::kUnknown, nullptr},
            {"a C array in hexdump -C's", cArray, "hexdump -C \"$1\"", Endian::kUnknown, nullptr},
            {"a C array in od -z's", cArray, "od -A x -t x1z \"$1\"", Endian::kUnknown, nullptr},
            {"column markers in xxd's text column", markers, "xxd \"$1\"", Endian::kUnknown,
             nullptr},
            {"column markers in hexdump -C's", markers, "hexdump -C \"$1\"", Endian::kUnknown,
             nullptr},
            {"column markers in od -z's", markers, "od -A x -t x1z \"$1\"", Endian::kUnknown,
             nullptr},
            {"a folded non-zero line, od", folded, "od -t x1 \"$1\"", Endian::kUnknown, nullptr},
            {"a folded non-zero line, hexdump -C", folded, "hexdump -C \"$1\"", Endian::kUnknown,
             nullptr},
            {"a folded non-zero line, od -x", folded, "od -x \"$1\"", Endian::kLittle, nullptr},
            {"swapped words hold a valid page: od -x", bothOrders, "od -x \"$1\"", Endian::kUnknown,
             "--endian"},
            {"swapped words hold a valid page: hexdump", bothOrders, "hexdump \"$1\"",
             Endian::kUnknown, "--endian"},
            {"swapped words hold a valid page: xxd -e -g 2", bothOrders, "xxd -e -g 2 \"$1\"",
             Endian::kUnknown, "--endian little"},
            {"xxd whose text column is all dots", dots, "xxd \"$1\"", Endian::kUnknown, nullptr},
            {"xxd -g 4, all dots, a short last group on the left", dots, "xxd -g 4 \"$1\"",
             Endian::kUnknown, nullptr},
            {"xxd -e, all dots: its order still asked for", dots, "xxd -e \"$1\"", Endian::kUnknown,
             "--endian little"},
            {"xxd -e, all dots, --endian little", dots, "xxd -e \"$1\"", Endian::kLittle, nullptr},
            {"swapped words, read little-endian", bothOrders, "od -x \"$1\"", Endian::kLittle,
             nullptr},
            {"a blank module, od -t x1 (octal offsets that read as decimal too)", Bytes(850, 0xFF),
             "od -t x1 \"$1\"", Endian::kUnknown, nullptr},
            {"a blank module, od -t x1 of zeros", Bytes(850, 0x00), "od -t x1 \"$1\"",
             Endian::kUnknown, nullptr},
            {"a blank module, od -A d -t x1", Bytes(850, 0xFF), "od -A d -t x1 \"$1\"",
             Endian::kUnknown, nullptr},
            // od -x and plain hexdump write the same layout, in octal and in hex: with folded runs
            // both readings fit, and only the tool's name can say which it was.
            {"a blank module, od -x", Bytes(850, 0xFF), "od -x \"$1\"", Endian::kLittle,
             "read as octal and as hex give different bytes; name the tool with --format od"},
            {"a blank module, od -x, --format od", Bytes(850, 0xFF), "od -x \"$1\"",
             Endian::kLittle, nullptr, "od"},
            {"a blank module, hexdump, --format hexdump", Bytes(850, 0xFF), "hexdump \"$1\"",
             Endian::kLittle, nullptr, "hexdump"},
            {"a blank module, hexdump", Bytes(850, 0x00), "hexdump \"$1\"", Endian::kBig, nullptr},
            // od -b and hexdump -b share their columns too; hexdump pads a short last line with
            // blanks, which od never writes, and that tells them apart where the offsets cannot.
            {"a blank module, od -b", Bytes(850, 0xFF), "od -b \"$1\"", Endian::kUnknown,
             "read as octal and as hex give different bytes"},
            {"a blank module, od -b, --format od", Bytes(850, 0xFF), "od -b \"$1\"",
             Endian::kUnknown, nullptr, "od"},
            {"a blank module, hexdump -b", Bytes(850, 0xFF), "hexdump -b \"$1\"", Endian::kUnknown,
             nullptr},
            {"a blank module, hexdump", Bytes(850, 0xFF), "hexdump \"$1\"", Endian::kLittle,
             nullptr},
            {"a blank module, hexdump -x", Bytes(850, 0xFF), "hexdump -x \"$1\"", Endian::kLittle,
             nullptr},
            {"a blank module, od -t d1", Bytes(850, 0xFF), "od -t d1 \"$1\"", Endian::kUnknown,
             nullptr},
            {"a number too large for its size", cArray,
             "od -t u1 \"$1\" | sed \"2s/^\\(.......\\)..../\\1 999/\"", Endian::kUnknown,
             ":2:9: od: '999' is not an 8-bit number in decimal"},
            {"od -t u1 out of its columns", cArray,
             "od -t u1 \"$1\" | sed \"2s/ \\([0-9]\\)/\\1 /\"", Endian::kUnknown,
             ":2:8: od: numbers out of the first line's columns"},

            {"xxd -s 16: not from offset 0", folded, "xxd -s 16 \"$1\"", Endian::kUnknown,
             "starts at offset 00000010 (16), not 0"},
            {"od -j 16: not from offset 0", folded, "od -A x -t x1 -j 16 \"$1\"", Endian::kUnknown,
             "starts at offset 000010 (16), not 0"},
            {"a line left out", folded, "xxd \"$1\" | sed 3d", Endian::kUnknown,
             ":3:1: xxd: offset 00000030 (48) where the lines before end at 32: a gap"},
            {"a line twice", folded, "xxd \"$1\" | sed 2p", Endian::kUnknown,
             ":3:1: xxd: offset 00000010 (16) where the lines before end at 32: lines overlap"},
            {"a dump that ends right after '*'", Bytes(850, 0x00), "od -t x1 \"$1\" | head -n 2",
             Endian::kUnknown, "ends with '*' and no offset after it"},
            {"a C array whose _len disagrees", cArray,
             "xxd -i \"$1\" | sed s/_len\\ =\\ 850/_len\\ =\\ 851/", Endian::kUnknown,
             "the array holds 850 bytes but its "},
            {"0x123 in a C array", cArray, "xxd -i \"$1\" | sed \"2s/0x40/0x123/\"",
             Endian::kUnknown, ":2:3: xxd -i: not a 0x byte: '0x123'"},
            {"a three-digit group", cArray,
             "od -An -v -tx1 \"$1\" | sed \"3s/ \\([0-9a-f]\\)/ 1\\1/\"", Endian::kUnknown,
             ":3:2: hex bytes: not a hex byte: '1"},
            {"a typo after CR LF line ends", cArray,
             "od -An -v -tx1 \"$1\" | sed \"s/\\$/\\r/; 3s/^ ../ zz/\"", Endian::kUnknown,
             ":3:2: hex bytes: not a hex byte: 'zz'"},
            {"a typo after CR line ends", cArray,
             "od -An -v -tx1 \"$1\" | sed \"3s/^ ../ zz/\" | tr \"\\n\" \"\\r\"", Endian::kUnknown,
             ":3:2: hex bytes: not a hex byte: 'zz'"},
            {"an Intel HEX record with a bad checksum", cArray,
             "objcopy -I binary -O ihex \"$1\" \"$1.out\" && cat \"$1.out\" | tr -d \"\\r\" | sed "
             "\"2s/..$/00/\"",
             Endian::kUnknown, ":2:1: Intel HEX: its checksum does not match"},
            {"an Intel HEX file cut short", cArray,
             "objcopy -I binary -O ihex \"$1\" \"$1.out\" && cat \"$1.out\" | sed \\$d",
             Endian::kUnknown, "no end-of-file record"},
            {"an S-record with a gap", cArray,
             "objcopy -I binary -O srec \"$1\" \"$1.out\" && cat \"$1.out\" | sed 3d",
             Endian::kUnknown,
             ":3:1: S-record: data at address 32 where the data before ends at 16: a gap"},
            {"text in no form", cArray, "echo zz", Endian::kUnknown,
             ":1:1: text in no dump form this tool reads: 'zz'"},
            // Faults a reader could have that only these inputs show: each is refused by the
            // sound reader and would be taken by the faulty one.
            {"an S-record whose checksum does not match", cArray,
             "objcopy -I binary -O srec \"$1\" \"$1.out\" && tr -d \"\\r\" < \"$1.out\" | sed "
             "\"2s/..$/00/\"",
             Endian::kUnknown, ":2:1: S-record: its checksum does not match"},
            {"the reserved S4 record", cArray,
             "objcopy -I binary -O srec \"$1\" \"$1.out\" && sed \"2s/^S1/S4/\" \"$1.out\"",
             Endian::kUnknown, ":2:1: S-record: record type S4, which is reserved"},
            {"an S-record after the end record", cArray,
             "objcopy -I binary -O srec \"$1\" \"$1.out\" && { cat \"$1.out\"; sed -n 2p "
             "\"$1.out\"; }",
             Endian::kUnknown, "S-record: a record after the termination record"},
            {"an Intel HEX record of an unknown type (06)", cArray,
             "objcopy -I binary -O ihex \"$1\" \"$1.out\" && { echo :00000006FA; cat \"$1.out\"; }",
             Endian::kUnknown, ":1:1: Intel HEX: record type 6, which Intel HEX does not define"},
            {"an Intel HEX extended address before the data: a gap", cArray,
             "objcopy -I binary -O ihex \"$1\" \"$1.out\" && { echo :020000040001F9; cat "
             "\"$1.out\"; }",
             Endian::kUnknown,
             ":2:1: Intel HEX: data at address 65536 where the data before ends "
             "at 0: a gap"},
            {"an Intel HEX record after the end record", cArray,
             "objcopy -I binary -O ihex \"$1\" \"$1.out\" && { cat \"$1.out\"; sed -n 1p "
             "\"$1.out\"; }",
             Endian::kUnknown, "Intel HEX: a record after the end-of-file record"},
            {"one character of xxd -g1's text column edited", cArray,
             "xxd -g1 \"$1\" | sed \"1s/|@/|A/; 1s/  @/  A/\"", Endian::kUnknown,
             ":1:60: xxd: its text column"},
            {"UTF-16 of an odd length", cArray,
             "{ printf \"\\377\\376\"; xxd \"$1\" | iconv -t UTF-16LE; printf x; }",
             Endian::kUnknown, "UTF-16", "hex"},
            {"a UTF-16 unit above ASCII (U+0130)", cArray,
             "{ printf \"\\377\\376\"; xxd \"$1\" | iconv -t UTF-16LE; printf \"\\060\\001\"; }",
             Endian::kUnknown, "UTF-16 text (it starts with a byte-order mark) that is not a dump",
             "hex"},
            {"base64 padding over three characters", cArray, "echo Q===", Endian::kUnknown,
             "its length or its '=' padding is wrong", "base64"},
            {"prose whose first word is a hex digit", cArray,
             "echo A plug-in library for a camera host", Endian::kUnknown,
             ":1:1: text in no dump form this tool reads: 'A plug-in library"},
            {"text in no form that happens to be base64", cArray, "echo zz not hex",
             Endian::kUnknown, "(it is base64: read it with --format base64)"},
            {"an empty file", cArray, "true", Endian::kUnknown, ": an empty file"},
            {"a byte-order mark alone", cArray, "printf \"\\377\\376\"", Endian::kUnknown,
             ": a byte-order mark alone"},
            {"a gzip file cut short", cArray, "xxd \"$1\" | gzip -n | head -c 200",
             Endian::kUnknown, ": gzip-compressed, and cut short"},
            {"a gzip file whose check does not match", cArray,
             "xxd \"$1\" | gzip -n > \"$1.gz\" && { head -c -8 \"$1.gz\"; printf "
             "\"\\0\\0\\0\\0\\0\\0\\0\\0\"; }",
             Endian::kUnknown, ": gzip-compressed, and damaged"},
            {"gzip twice", cArray, "xxd \"$1\" | gzip -n | gzip -n", Endian::kUnknown,
             ": gzip-compressed twice"},
            {"more than 64 KiB inside gzip", cArray, "head -c 70000 /dev/zero | gzip -n",
             Endian::kUnknown, "more than 64 KiB once uncompressed"},
            {"a dump inside gzip refused at its line", cArray,
             "xxd \"$1\" | sed \"3s/^0000002/0000003/\" | gzip -n", Endian::kUnknown,
             ":3:1: xxd: offset 00000030 (48) where the lines before end at 32: a gap"},
            {"an i2cdump row the bus did not read", cArray,
             "hexdump -v -e \"\\\"%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"\\\\n\\\"\" \"$1\" | sed "
             "\"2s/ 00/ XX/\"",
             Endian::kUnknown, ":2:31: address table: 'XX': a byte the bus did not read"},
            {"an address table with a row left out", cArray,
             "hexdump -v -e \"\\\"0x%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"\\\\n\\\"\" \"$1\" | sed "
             "3d",
             Endian::kUnknown,
             ":3:1: address table: offset 0030 (48) where the lines before end at 32: a gap"},
            {"an address-table byte of one hex digit, without 0x", cArray,
             "hexdump -v -e \"\\\"%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"\\\\n\\\"\" \"$1\" | sed "
             "\"1s/ 07 / 7 /\"",
             Endian::kUnknown,
             ":1:10: address table: not a byte (two hex digits, or 0x and one or two): '7'"},
            {"xxd's 8-digit offsets taken for an address table", cArray, "xxd \"$1\"",
             Endian::kUnknown, ":1:1: address table: no address", "table"},
            {"xxd -g4 of zeros, not xxd -b's bits", zeros, "xxd -g4 \"$1\"", Endian::kUnknown,
             nullptr},
            {"one character cut from hexdump -C's text column", cArray,
             "hexdump -C \"$1\" | sed \"1s/|\\(.\\)/|/\"", Endian::kUnknown,
             ":1:1: hexdump -C: its |text| column is not as long as its bytes are many"},
            {"srec_cat's S-records cut before their count", cArray,
             "srec_cat \"$1\" -Binary -o - -Motorola | sed \\$d", Endian::kUnknown,
             "S-record: no termination record (S7, S8 or S9), nor a count record (S5, S6) of the "
             "data records at its end: the file is cut short"},
            {"srec_cat's S-records with data after their count", cArray,
             "srec_cat \"$1\" -Binary -o - -Motorola > \"$1.srec\" && { cat \"$1.srec\"; sed -n 2p "
             "\"$1.srec\"; }",
             Endian::kUnknown, "S-record: data at address 0 where the data before ends at 850"},
            {"srec_cat's C array that says it starts elsewhere", cArray,
             "srec_cat \"$1\" -Binary -o - -C-Array | sed \"s/_start       = 0x00000000/_start     "
             "  "
             "= 0x00000010/\"",
             Endian::kUnknown, "the array holds 850 bytes from address 0, but its start says 16"},
            {"srec_cat's C array one byte short of its length", cArray,
             "srec_cat \"$1\" -Binary -o - -C-Array | sed \"4s/0x40, //\"", Endian::kUnknown,
             "the array holds 849 bytes from address 0, but its finish says 850"},
            {"an S-record count record that does not match", cArray,
             "objcopy -I binary -O srec \"$1\" \"$1.out\" && tr -d \"\\r\" < \"$1.out\" > "
             "\"$1.srec\" "
             "&& { sed \\$d \"$1.srec\"; echo S5030000FC; tail -n 1 \"$1.srec\"; }",
             Endian::kUnknown, "S-record: its record count says 0, there are 54"},
            {"junk in front of xxd's text column", cArray,
             "xxd \"$1\" | sed \"1s/  \\(.\\{16\\}\\)$/  junk\\1/\"", Endian::kUnknown,
             ":1:52: xxd: its text column does not show the bytes of its groups"},
            {"srec_cat's ASCII-Hex cut before its ETX", cArray,
             "srec_cat \"$1\" -Binary -o - -ASCII_Hex | head -n 30", Endian::kUnknown,
             ":30:1: ASCII-Hex: no end-of-text character (ETX): the file is cut short"},
            {"srec_cat's ASCII-Hex with a byte changed", cArray,
             "srec_cat \"$1\" -Binary -o - -ASCII_Hex | sed \"2s/^40/41/\"", Endian::kUnknown,
             "ASCII-Hex: its checksum says 0E0D, the bytes sum to 0E0E"},
            {"srec_cat's ASCII-Hex with a gap", cArray,
             "srec_cat \"$1\" -Binary -o - -ASCII_Hex | sed \"3s/^/\\$A0100, /\"", Endian::kUnknown,
             ":3:1: ASCII-Hex: data at address 256 where the data before ends at 16: a gap"},
            {"srec_cat's TI-TXT cut before its 'q'", cArray,
             "srec_cat \"$1\" -Binary -o - -Texas_Instruments_TeXT | sed \\$d", Endian::kUnknown,
             ":55:1: TI-TXT: no end-of-file line 'q': the file is cut short"},
            {"srec_cat's TI-TXT of an image at address 16", cArray,
             "srec_cat \"$1\" -Binary -offset 16 -o - -Texas_Instruments_TeXT", Endian::kUnknown,
             ":1:1: TI-TXT: data at address 16 where the data before ends at 0: a gap"},
            {"srec_cat's TI-TXT with a word of three digits", cArray,
             "srec_cat \"$1\" -Binary -o - -Texas_Instruments_TeXT | sed \"2s/^40 07/40 007/\"",
             Endian::kUnknown, ":2:4: TI-TXT: not a hex byte: '007'"},
            {"srec_cat's hex dump with its text column edited", cArray,
             "srec_cat \"$1\" -Binary -o - -HEX_Dump | sed \"1s/#@/#A/\"", Endian::kUnknown,
             ":1:61: xxd: its text column after '#' does not show the bytes of its groups"},
            // A tab stands for blanks, never for a character a text column lacks.
            {"xxd, tabs for blanks, a character cut from its text column", cArray,
             "xxd \"$1\" | sed \"s/ \\+/\\t/g; 1s/KH7/KH/\"", Endian::kUnknown,
             ":1:52: xxd: its text column does not show the bytes of its groups"},
            {"hexdump -C, tabs for blanks, a character cut from its text column", cArray,
             "hexdump -C \"$1\" | sed \"s/ \\+/\\t/g; 1s/KH7/KH/\"", Endian::kUnknown,
             ":1:1: hexdump -C: its |text| column is not as long as its bytes are many"},
            {"a NUL byte pasted into xxd", cArray, "xxd \"$1\" | sed \"2s/ /\\x00/\"",
             Endian::kUnknown, ":2:10: a dump with a byte no text holds"},
            // hexdump -C's empty line (the offset, blanks, an empty text column): refused, and a
            // '*' after it once divided by its size.
            {"an empty hexdump -C line, then '*'", folded,
             "hexdump -C \"$1\" | awk \"NR == 2 { printf \\\"%s%52s||\\n*\\n\\\", \\$1, \\\"\\\" "
             "} NR != 2\"",
             Endian::kUnknown, ":2:1: hexdump -C: a line with an offset and no bytes"},
            {"an empty hexdump -C line", folded,
             "hexdump -C \"$1\" | awk \"NR == 2 { printf \\\"%s%52s||\\n\\\", \\$1, \\\"\\\" } 1\"",
             Endian::kUnknown, ":2:1: hexdump -C: a line with an offset and no bytes"},
    };
    for (const Trap& trap : traps) {
        SCOPED_TRACE(trap.name);
        write_file(scratch.path("m.bin"), trap.image);
        // The redirect creates m.txt even when the command writes nothing, so the trap that runs
        // `true` hands the reader an empty file and not a missing one.
        make_dump(trap.command, scratch.path("m.bin"), scratch.path("m.txt"));
        // Both are new for each trap; the text of an earlier refusal could otherwise satisfy a
        // later search.
        InputImage got;
        std::string error;
        const bool ok = s5k4h7_otp::read_input(scratch.path("m.txt"),
                                               format_of(trap.format, trap.endian), got, error);
        // A refused trap uses EXPECT and lets the rest run. A trap that must be read uses ASSERT,
        // because without a result there are no bytes to compare; its failure ends the test, and
        // the traps after it are not tried.
        if (trap.refusal != nullptr) {
            EXPECT_FALSE(ok) << "read as " << got.form;
            EXPECT_NE(error.find(trap.refusal), std::string::npos) << error;
        } else {
            ASSERT_TRUE(ok) << error;
            // got.form in the message names the form the reader settled on, which is the first
            // thing to know when the bytes differ.
            EXPECT_EQ(got.bytes, trap.image) << "read as " << got.form;
        }
    }
}

// Checks the other side of form detection: what is no dump has to come through as it is, with the
// form "raw". The same got and error are used from step to step, so each result has to be looked
// at before the next read.
TEST(DumpForms, RawFilesAreRawAndTheirSizeIsTheirOwn) {
    Scratch scratch;
    // 64 KiB exactly is read; one byte more is refused before more is read.
    write_file(scratch.path("64k.bin"), Bytes(s5k4h7_otp::kMaxInputBytes, 0x00));
    // One byte above the limit, so a comparison that is off by one shows up in one of the two
    // files.
    write_file(scratch.path("64k1.bin"), Bytes(s5k4h7_otp::kMaxInputBytes + 1, 0x00));
    InputImage got;
    std::string error;
    ASSERT_TRUE(s5k4h7_otp::read_input(scratch.path("64k.bin"), format_of("auto"), got, error))
            << error;
    EXPECT_EQ(got.bytes.size(), s5k4h7_otp::kMaxInputBytes);
    EXPECT_EQ(got.form, "raw");
    // The content is zeros as in the file before, so the size alone makes the difference between
    // read and refused.
    EXPECT_FALSE(s5k4h7_otp::read_input(scratch.path("64k1.bin"), format_of("auto"), got, error));
    EXPECT_NE(error.find("more than 64 KiB"), std::string::npos) << error;

    // Base64 text is never guessed: unasked, it is text in no form, refused with the way to
    // read it; it never reaches the library as a raw image of the wrong size.
    write_file(scratch.path("ff.bin"), Bytes(850, 0xFF));
    // 850 bytes are 283 groups of three and one byte over, so the text is slashes up to a closing
    // "/w==". It is plain text without a hex digit or an offset, which leaves base64 as the one
    // reading that fits.
    make_dump("base64 \"$1\"", scratch.path("ff.bin"), scratch.path("ff.b64"));
    EXPECT_FALSE(s5k4h7_otp::read_input(scratch.path("ff.b64"), format_of("auto"), got, error));
    EXPECT_NE(error.find("read it with --format base64"), std::string::npos) << error;
    // The same file is now read because the form was named. Along with the refusal above this
    // shows that the name decides, not the content.
    ASSERT_TRUE(s5k4h7_otp::read_input(scratch.path("ff.b64"), format_of("base64"), got, error))
            << error;
    EXPECT_EQ(got.bytes, Bytes(850, 0xFF));

    // A gzip file holds an image as well as a dump: what it holds is read as if it were the file.
    make_dump("gzip -nc \"$1\"", scratch.path("ff.bin"), scratch.path("ff.bin.gz"));
    ASSERT_TRUE(s5k4h7_otp::read_input(scratch.path("ff.bin.gz"), format_of("auto"), got, error))
            << error;
    // The form keeps the reading of the content and adds the wrapping at the end. tool_for below
    // cuts off this same suffix, so the two texts have to stay alike.
    EXPECT_EQ(got.form, "raw (gzip-compressed)");
    // Compression alone does not make a file a dump: this flag tells whether text was turned into
    // bytes.
    EXPECT_FALSE(got.fromDump);
    EXPECT_EQ(got.bytes, Bytes(850, 0xFF));

    // A raw image may start like a byte-order mark: bytes that are no UTF-16 text are raw.
    std::mt19937 rng(7);
    // The two byte orders of the UTF-16 mark. The image is 850 bytes long, an even number, so its
    // length does not rule out UTF-16; the reader has to look at what follows the mark.
    for (const Bytes& start : {Bytes{0xFF, 0xFE}, Bytes{0xFE, 0xFF}}) {
        Bytes image = random_module(rng, 1, 850);  // page 0's flag becomes 0xFF or 0xFE
        // Overwrites the first two bytes, which lie in page 0. Page 1 was made the valid one
        // above, so it is left alone.
        std::copy(start.begin(), start.end(), image.begin());
        write_file(scratch.path("bom.bin"), image);
        ASSERT_TRUE(s5k4h7_otp::read_input(scratch.path("bom.bin"), format_of("auto"), got, error))
                << error;
        EXPECT_EQ(got.form, "raw");
        EXPECT_EQ(got.bytes, read_file(scratch.path("bom.bin")));
        // Compares with the image in memory too. The line before compares two readings of the same
        // file, and this one also covers the writing.
        EXPECT_EQ(got.bytes, image);
    }
}

// The command that dumps an image as `form` (what the reader says it read) writes it, and the
// byte order to read it back with; empty where no tool writes that form.
std::pair<std::string, Endian> tool_for(std::string form) {
    // What goes after the command: empty, or a pipe to gzip. It is kept apart because the suffix
    // must be cut from the form first, while the pipe can be added only once the command is
    // complete.
    std::string after;
    const std::string gzip = " (gzip-compressed)";
    // The length is compared first because the start position is a subtraction of unsigned sizes,
    // which would wrap around for a form shorter than the suffix.
    if (form.size() > gzip.size() &&
        form.compare(form.size() - gzip.size(), gzip.size(), gzip) == 0) {
        form.resize(form.size() - gzip.size());
        after = " | gzip -n";
    }
    Endian endian = Endian::kUnknown;
    for (const auto& [said, order] :
         {std::pair{", little-endian", Endian::kLittle}, std::pair{", big-endian", Endian::kBig}}) {
        // "od -t x2, little-endian" becomes "od -t x2" with kLittle. The cut takes away all that
        // follows the comma too, so the gzip suffix has to be gone by now, or it would be lost
        // without the pipe being set. A form that names no order keeps kUnknown.
        const std::size_t at = form.find(said);
        if (at != std::string::npos) {
            form.resize(at);
            endian = order;
        }
    }
    // Forms whose name does not lead to the command by a simple rule, or whose command is spelled
    // out here in full. The values lack the "$1", which the last return adds, and like all
    // commands here hold no single quote. The map is static, so it is built at the first call and
    // then shared.
    static const std::map<std::string, std::string> kTools = {
            {"xxd", "xxd"},
            {"xxd -b", "xxd -b"},
            {"xxd -i", "xxd -i"},
            {"xxd -i -C", "xxd -i -C"},
            {"xxd -p", "xxd -p"},
            {"hexdump -C", "hexdump -C"},
            {"hex bytes", "od -An -v -tx1"},
            {"base64", "base64"},
            {"address table",
             "hexdump -v -e \"\\\"%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"\\\\n\\\"\""},
            {"address table (0x addresses)",
             "hexdump -v -e \"\\\"0x%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"\\\\n\\\"\""},
            {"i2cdump table",
             "hexdump -v -e \"\\\"%04_ax: \\\" 16/1 \\\"%02x \\\" \\\"   \\\"\" -e \"16/1 "
             "\\\"%_p\\\" "
             "\\\"\\\\n\\\"\""},
    };
    std::string command;
    if (form == "xxd -e") {
        command = "xxd -e";
        // xxd -e writes little-endian words whatever the host, so the order is set here even if
        // the form did not name one. Without it the reader would refuse the new dump and ask for
        // --endian little.
        endian = Endian::kLittle;
    } else if (form == "Intel HEX" || form == "S-record") {
        // objcopy writes to a file, which cat then sends to the output. A pipe binds tighter than
        // `&&`, so an added gzip takes the output of cat alone.
        command = std::string("objcopy -I binary -O ") + (form == "Intel HEX" ? "ihex" : "srec") +
                  " \"$1\" \"$1.out\" && cat \"$1.out\"";
        // Returns here because this command already names its image; the common return would add a
        // second "$1" after cat.
        return {command + after, endian};
    } else if (form.rfind("od -t ", 0) == 0) {
        // "od -t x1z (hex offsets)": the type, its text column and the offsets' radix.
        const std::string type = form.substr(6, form.find(' ', 6) - 6);
        // Picks od's -A letter, with octal, its default, where the form names no radix. The type
        // above is cut at the next blank: in "od -t x1z (hex offsets)" it is found at 9, and 9 - 6
        // leaves "x1z". With no blank, the huge count that results makes substr take the rest.
        const char* radix = form.find("(hex offsets)") != std::string::npos       ? "x"
                            : form.find("(decimal offsets)") != std::string::npos ? "d"
                                                                                  : "o";
        // An order that is known is passed to od as well, so the dump is written in the order the
        // reader will be given, on any host. With none known, od gets no option and the reader is
        // told none.
        command = std::string("od -A ") + radix + " -t " + type;
        if (endian != Endian::kUnknown)
            command += endian == Endian::kLittle ? " --endian=little" : " --endian=big";
    } else if (form.rfind("hexdump", 0) == 0 && form != "hexdump -C") {
        if (endian == Endian::kBig) return {"", endian};  // hexdump writes the host's order only
        // The reader's names for these forms are the commands themselves, such as "hexdump -x", so
        // the name is run as it stands.
        command = form;
    } else if (kTools.count(form) != 0) {
        command = kTools.at(form);
    } else {
        // An empty command tells the caller to skip the form. A new form that is missing from this
        // function is therefore skipped in silence, not reported.
        return {"", endian};
    }
    // For "xxd -p (gzip-compressed)" this gives `xxd -p "$1" | gzip -n`, with kUnknown as the
    // order.
    return {command + " \"$1\"" + after, endian};
}

// Whatever a dump in the reader's corpus (dumps by the real tools, and what the fuzzer grew from
// them) reads as, that form's own tool writes again from the bytes, and the reader reads back
// the same bytes: no form of the reader gives bytes its tool would not have written as it did.
TEST(DumpForms, WhatIsReadFromAFormIsWhatItsToolWritesAgain) {
    Scratch scratch;
    // The position in this list matters: each corpus file picks its form by number, 0 for "auto",
    // 1 for "hex" and then the reader's own names. Adding or moving a name changes what the stored
    // files are read as.
    std::vector<std::string> forms = {"auto", "hex"};
    for (const std::string& name : s5k4h7_otp::dump_form_names()) forms.push_back(name);
    DIR* dir = opendir(OTP_READER_CORPUS);
    // Stops at once if the folder is not there; with no files the loop would check nothing.
    ASSERT_NE(dir, nullptr) << OTP_READER_CORPUS;
    std::vector<std::string> files;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') files.emplace_back(entry->d_name);
    // The names were copied into strings, so they outlast the directory entries, which closedir
    // makes invalid.
    closedir(dir);
    // readdir gives no fixed order. Sorting makes the first failure the same one on each machine.
    std::sort(files.begin(), files.end());
    // Counts by the form's full text, so "od -t x1" and the same type with "(hex offsets)" are
    // separate entries. The closing check asks for exact names and is not met by a variant.
    std::map<std::string, int> checked;
    for (const std::string& file : files) {
        const Bytes seed = read_file(std::string(OTP_READER_CORPUS) + "/" + file);
        // The first byte chooses the options and the rest is the input, so a file has to have two
        // bytes to hold any input. A file that could not be opened reads as empty and is skipped
        // here too.
        if (seed.size() < 2) continue;
        // With N names in the list, the remainder by N picks the form and the quotient, taken
        // modulo 3, the byte order. A first byte of N + 1 gives remainder 1, "hex", and quotient
        // 1, the second order. The cast relies on the values 0 to 2 being the orders.
        InputFormat format = format_of(forms[seed[0] % forms.size()],
                                       static_cast<Endian>((seed[0] / forms.size()) % 3));
        // Files that are refused, or that read as raw, are skipped: with no dump form there is no
        // tool to write it again.
        InputImage first;
        std::string error;
        if (!s5k4h7_otp::image_from_bytes("seed", Bytes(seed.begin() + 1, seed.end()), format,
                                          first, error) ||
            !first.fromDump)
            continue;
        const auto [command, endian] = tool_for(first.form);
        // Not a failure: the reader knows forms that none of the commands above writes.
        if (command.empty()) continue;
        SCOPED_TRACE(file + ", read as " + first.form + ", dumped again by " + command);
        // The bytes the reader gave are the reference here, not the corpus file. Its text may
        // differ from what the tool writes, in blanks or line ends for example, so texts are not
        // compared.
        write_file(scratch.path("m.bin"), first.bytes);
        make_dump(command, scratch.path("m.bin"), scratch.path("m.txt"));
        InputImage again;
        // The order that goes with the new dump replaces the one the corpus file asked for, since
        // the tool may write words in another order than the file had.
        format.endian = endian;
        // A dump first read under "hex" must now be recognised with no hint. Other names are kept,
        // which matters for base64: "auto" refuses it.
        if (format.form == "hex") format.form = "auto";
        ASSERT_TRUE(s5k4h7_otp::read_input(scratch.path("m.txt"), format, again, error)) << error;
        EXPECT_EQ(again.bytes, first.bytes) << "read back as " << again.form;
        // Counted after the ASSERT, so a form gets its number from dumps that made the full round
        // trip.
        ++checked[first.form];
    }
    // Each family of forms the corpus holds is among them.
    for (const char* form : {"xxd", "xxd -b", "xxd -i", "hexdump -C", "od -t x1", "od -t o1",
                             "Intel HEX", "S-record", "i2cdump table", "hex bytes"})
        EXPECT_GT(checked[form], 0) << form << " is in no dump of the corpus";
    // The check above looks forms up with [], which adds a 0 for one that is absent, so the
    // printed list shows those too.
    if (std::getenv("OTP_DUMP_TALLY") != nullptr)
        for (const auto& [form, n] : checked) std::printf("%-40s %4d dumps\n", form.c_str(), n);
}

}  // namespace
