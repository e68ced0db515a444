// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// xxd's dumps: an offset, groups of hex digits in fixed columns, and a text column.
//
// The text column is never read as data: its bounds come from the form's own layout, so
// whatever characters it shows change no byte. It is compared with the bytes, which is how xxd
// (bytes in order), xxd -e (little-endian words), xxd -b (bits) and srec_cat -HEX_Dump are told
// apart.

#include <algorithm>

#include "input/dump.h"
#include "input/offsets.h"

namespace s5k4h7_otp {
namespace {

// The bytes of one group of hex digits: in order, or as a little-endian word (low byte first).
void group_bytes(const std::string& digits, bool littleEndian, std::vector<std::uint8_t>& out) {
    if (littleEndian)
        for (std::size_t k = digits.size(); k >= 2; k -= 2) out.push_back(byte_at(digits, k - 2));
    else
        for (std::size_t k = 0; k + 1 < digits.size(); k += 2) out.push_back(byte_at(digits, k));
}

// ---- xxd: "00000000: 4007 4b48 ...  @.KH..."

bool recognises_xxd(const Line& first) {
    const std::size_t colon = first.text.find(": ");
    return colon != std::string::npos && colon >= 8 && all_hex(first.text.substr(0, colon));
}

// Whether a line's text column shows `bytes`, allowing for the padding of a dump's one short
// line and for trailing blanks an editor or a mailer may have cut or added: the bytes' own
// blanks are known from the groups, so either way the column says the same.
bool text_shows(const std::string& column, const std::vector<std::uint8_t>& bytes,
                bool sevenBits = false) {
    const std::string want = xxd_text(bytes, sevenBits);
    std::string got = column;
    while (!got.empty() && (got.back() == ' ' || got.back() == '\t')) got.pop_back();
    if (got.size() > want.size()) {
        const std::size_t extra = got.size() - want.size();
        if (got.find_first_not_of(' ') < extra) return false;
        got.erase(0, extra);
    }
    if (want.compare(0, got.size(), got) != 0) return false;
    return want.find_first_not_of(' ', got.size()) == std::string::npos;
}

struct XxdLine {
    OffsetLine offsets;
    std::vector<std::string> groups;  // hex digits of each group, as written
    bool hasText = false;
    std::string text;
    std::size_t textColumn = 0;  // where the text column starts on the line, from 1
};

// Whether the lines are srec_cat -HEX_Dump's: every text column a '#', where plain xxd's would
// not show the bytes. `mismatch` is then its first column that does not show them after it.
bool srec_cat_hex_dump(std::vector<XxdLine>& lines, const XxdLine*& mismatch) {
    bool plain = true, marked = true;
    mismatch = nullptr;
    for (const XxdLine& x : lines) {
        if (!x.hasText) continue;
        std::vector<std::uint8_t> bytes;
        for (const std::string& g : x.groups) group_bytes(g, false, bytes);
        plain = plain && text_shows(x.text, bytes);
        marked = marked && !x.text.empty() && x.text[0] == '#';
        if (marked && mismatch == nullptr && !text_shows(x.text.substr(1), bytes, true))
            mismatch = &x;
    }
    if (plain || !marked) return false;
    // Its columns are checked here, in its own way; the readings that follow see none.
    for (XxdLine& x : lines) x.hasText = false;
    return true;
}

// How the first line lays every line out, and where the dump's short last group stood: on the
// left of its column as xxd writes it, or on the right as xxd -e does.
struct XxdLayout {
    std::size_t hexWidth = std::string::npos, groupWidth = 0;
    bool shortOnTheLeft = false, shortOnTheRight = false;
};

// The groups of one line's hex columns, in columns of groupWidth digits and one blank; "" or the
// problem. A short group is the dump's last.
std::string split_xxd_groups(const std::string& hex, XxdLayout& layout, XxdLine& x) {
    const std::size_t width = layout.groupWidth;
    bool ended = false;
    for (std::size_t p = 0; p < hex.size(); p += width + 1) {
        const std::string slot = hex.substr(p, width);
        if (p + width < hex.size() && hex[p + width] != ' ')
            return "a group wider than the first line's";
        const std::size_t from = slot.find_first_not_of(' ');
        if (from == std::string::npos) {
            ended = true;
            continue;
        }
        const std::size_t to = slot.find_last_not_of(' ') + 1;
        const std::string digits = slot.substr(from, to - from);
        const bool full = digits.size() == width;
        if (ended || !all_hex(digits) || digits.size() % 2 != 0 ||
            (!full && from != 0 && to != slot.size() && slot.size() == width))
            return "not a group of hex bytes: '" + printable(slot) + "'";
        if (!full) {
            ended = true;
            layout.shortOnTheLeft = layout.shortOnTheLeft || from == 0;
            layout.shortOnTheRight = layout.shortOnTheRight || from != 0;
        }
        x.groups.push_back(digits);
    }
    return x.groups.empty() ? "a line with no bytes" : "";
}

// One line's offset, groups and text column, in the layout the first line fixes: where its
// groups end, the text column begins two blanks later, on every line. "" or the problem.
std::string parse_xxd_line(const Line& line, XxdLayout& layout, XxdLine& x) {
    x.offsets.line = &line;
    if (is_star(line)) {
        x.offsets.star = true;
        return "";
    }
    const std::size_t colon = line.text.find(": ");
    if (colon == std::string::npos || colon < 8 || !all_hex(line.text.substr(0, colon)))
        return "no 'OFFSET: ' at the start of the line";
    x.offsets.offset = line.text.substr(0, colon);
    const std::string rest = line.text.substr(colon + 2);
    if (layout.hexWidth == std::string::npos) {
        layout.hexWidth = std::min(rest.find("  "), rest.size());
        layout.groupWidth = std::min(rest.find(' '), rest.size());
        if (layout.groupWidth == 0 || layout.groupWidth % 2 != 0 || layout.groupWidth > 16)
            return "groups of " + std::to_string(layout.groupWidth) + " hex digits";
    }
    if (rest.size() > layout.hexWidth) {
        if (rest.compare(layout.hexWidth, 2, "  ") != 0)
            return "its groups run on where the first line's text column starts";
        x.hasText = true;
        x.text = rest.substr(layout.hexWidth + 2);
        x.textColumn = colon + 2 + layout.hexWidth + 2 + 1;
    }
    return split_xxd_groups(rest.substr(0, layout.hexWidth), layout, x);
}

// The lines' bytes in order (xxd) or as little-endian words (xxd -e); `mismatch` the first
// line whose text column does not show them.
std::vector<OffsetLine> xxd_reading(const std::vector<XxdLine>& lines, bool littleEndian,
                                    const Line*& mismatch, bool& anyText) {
    std::vector<OffsetLine> result;
    mismatch = nullptr;
    anyText = false;
    for (const XxdLine& x : lines) {
        OffsetLine o = x.offsets;
        for (const std::string& g : x.groups) group_bytes(g, littleEndian, o.bytes);
        if (x.hasText) {
            anyText = true;
            if (mismatch == nullptr && !text_shows(x.text, o.bytes)) mismatch = o.line;
        }
        result.push_back(o);
    }
    return result;
}

// xxd -b: groups of eight bits, a byte each. Groups of 0 and 1 alone could be 32-bit words of
// hex digits too; the text column, as long as the line's bytes are many, says which. Whether
// the lines are xxd -b's, read into `asBits`.
bool xxd_bits(const std::vector<XxdLine>& lines, std::size_t groupWidth,
              std::vector<OffsetLine>& asBits) {
    const bool bits =
            groupWidth == 8 && std::all_of(lines.begin(), lines.end(), [](const XxdLine& x) {
                return std::all_of(x.groups.begin(), x.groups.end(), [](const std::string& g) {
                    return g.size() == 8 && g.find_first_not_of("01") == std::string::npos;
                });
            });
    if (!bits) return false;
    bool shown = true, anyColumn = false;
    for (const XxdLine& x : lines) {
        OffsetLine o = x.offsets;
        for (const std::string& g : x.groups)
            o.bytes.push_back(static_cast<std::uint8_t>(std::stoul(g, nullptr, 2)));
        anyColumn = anyColumn || x.hasText;
        shown = shown && (!x.hasText || text_shows(x.text, o.bytes));
        asBits.push_back(o);
    }
    return anyColumn && shown;
}

// The byte order of word groups, from --endian, the layout and the text columns: sets `little`
// for xxd -e's, or returns the refusal.
std::string xxd_order(const DumpText& dump, const std::vector<XxdLine>& lines,
                      const XxdLayout& layout, const std::vector<OffsetLine>& inOrder,
                      const std::vector<OffsetLine>& littleWords, bool& little) {
    const DumpForm& f = kXxdForm;
    const Line* inOrderMismatch = nullptr;
    const Line* littleMismatch = nullptr;
    bool anyText = false;
    (void)xxd_reading(lines, false, inOrderMismatch, anyText);
    (void)xxd_reading(lines, true, littleMismatch, anyText);
    // A text column that disagrees is pointed at where it starts.
    const auto at = [&](const Line* line, const char* problem) {
        const auto x = std::find_if(lines.begin(), lines.end(),
                                    [line](const XxdLine& l) { return l.offsets.line == line; });
        return dump_error(dump, line, f, problem, x == lines.end() ? 0 : x->textColumn);
    };
    const bool words = layout.groupWidth > 2;
    little = words && dump.endian == Endian::kLittle;
    if (little)
        return littleMismatch == nullptr ? ""
                                         : at(littleMismatch,
                                              "read as little-endian words (--endian little) its "
                                              "groups disagree with its text column");
    const bool same =
            std::equal(inOrder.begin(), inOrder.end(), littleWords.begin(),
                       [](const OffsetLine& a, const OffsetLine& b) { return a.bytes == b.bytes; });
    // Bytes in order: no words, asked for, the same either way, or plain xxd's layout (a short
    // last group on the left), whatever its text column shows.
    if (!words || dump.endian == Endian::kBig || same || layout.shortOnTheLeft)
        return inOrderMismatch == nullptr ? ""
                                          : at(inOrderMismatch,
                                               "its text column does not show the bytes of its "
                                               "groups: the dump was edited or is not xxd's");
    if (!anyText)
        return dump_error(dump, nullptr, f,
                          "with no text column, " +
                                  word_order_problem(layout.groupWidth, "for xxd -e") +
                                  " (xxd's own order)");
    if (inOrderMismatch != nullptr && littleMismatch == nullptr)
        return at(inOrderMismatch,
                  "its text column shows its groups as little-endian words, as xxd -e writes "
                  "them: read it with --endian little");
    if (inOrderMismatch != nullptr)
        return at(inOrderMismatch,
                  "its text column does not show the bytes of its groups in either order: the "
                  "dump was edited or is not xxd's");
    if (littleMismatch == nullptr && layout.shortOnTheRight)
        return dump_error(dump, nullptr, f,
                          "its short last group stands on the right of its column, as xxd -e "
                          "writes it: read it with --endian little");
    // A text column that fits both orders (no letter in it, only dots) with xxd's own groups of
    // two bytes is plain xxd's: xxd -e writes groups of four unless told otherwise.
    if (littleMismatch == nullptr && layout.groupWidth != 4)
        return dump_error(dump, nullptr, f,
                          "its text column fits its groups both in order (xxd) and as "
                          "little-endian words (xxd -e): read it with --endian big or little");
    return "";
}

bool read_xxd(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
              std::string& error) {
    const DumpForm& f = kXxdForm;
    std::vector<XxdLine> lines;
    XxdLayout layout;
    for (const Line& line : dump.lines) {
        XxdLine x;
        const std::string problem = parse_xxd_line(line, layout, x);
        if (!problem.empty()) {
            error = dump_error(dump, &line, f, problem);
            return false;
        }
        lines.push_back(x);
    }
    // srec_cat -HEX_Dump writes xxd's layout with bytes for groups and a '#' before every text
    // column; a '#' that is a byte's own is shown by plain xxd, and then stays.
    const XxdLine* hexDumpMismatch = nullptr;
    const bool hexDump = layout.groupWidth == 2 && srec_cat_hex_dump(lines, hexDumpMismatch);
    if (hexDumpMismatch != nullptr) {
        error = dump_error(dump, hexDumpMismatch->offsets.line, f,
                           "its text column after '#' does not show the bytes of its groups, as "
                           "srec_cat -HEX_Dump writes it: the dump was edited",
                           hexDumpMismatch->textColumn + 1);
        return false;
    }
    int radix = 16;
    std::vector<OffsetLine> asBits;
    if (xxd_bits(lines, layout.groupWidth, asBits)) {
        if (!choose_layout(dump, f, asBits, {16}, 0, out, radix, error)) return false;
        form = "xxd -b";
        return true;
    }
    const Line* ignored = nullptr;
    bool anyText = false;
    const std::vector<OffsetLine> inOrder = xxd_reading(lines, false, ignored, anyText);
    const std::vector<OffsetLine> little = xxd_reading(lines, true, ignored, anyText);
    bool littleEndian = false;
    error = xxd_order(dump, lines, layout, inOrder, little, littleEndian);
    if (!error.empty()) return false;
    if (!choose_layout(dump, f, littleEndian ? little : inOrder, {16}, 0, out, radix, error))
        return false;
    form = hexDump ? "srec_cat -HEX_Dump" : littleEndian ? "xxd -e" : "xxd";
    return true;
}

// What a text column shows for an xxd line's first `k` groups in one reading of them: bytes in
// order, little-endian words (xxd -e), bits (xxd -b), or srec_cat -HEX_Dump's '#' column.
std::string xxd_column(const std::vector<Word>& words, std::size_t k, int reading) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t g = 1; g <= k; ++g) {
        const std::string& digits = words[g].text;
        if (reading != 2)
            group_bytes(digits, reading == 1, bytes);
        else if (digits.size() == 8 && digits.find_first_not_of("01") == std::string::npos)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 2)));
        else
            return "";
    }
    return reading == 3 ? "#" + xxd_text(bytes, true) : xxd_text(bytes, false);
}

constexpr int kXxdReadings = 4;

// xxd's lines from their words: the groups are the leading words of hex digits that leave a
// text column showing their bytes (a text column may itself look like groups), in the one
// reading that fits every line (a short last line may fit several); laid out as the first line
// written with blanks has them, or else as wide as the widest line's groups.
std::vector<Line> relaid_xxd(const std::vector<Line>& lines) {
    std::size_t groupWidth = 0, hexWidth = std::string::npos;
    for (const Line& line : lines) {
        const std::size_t colon = line.text.find(": ");
        if (!line.tabbed.empty() || colon == std::string::npos) continue;
        const std::string rest = line.text.substr(colon + 2);
        hexWidth = std::min(rest.find("  "), rest.size());
        groupWidth = std::min(rest.find(' '), rest.size());
        break;
    }
    struct Split {
        std::vector<Word> words;
        std::size_t leading = 0;                // words that may be groups, the offset's after
        std::size_t groups[kXxdReadings] = {};  // in each reading, 0 where none fits
        std::string text[kXxdReadings];
    };
    std::vector<Split> splits(lines.size());
    bool fits[kXxdReadings] = {true, true, true, true};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].tabbed.empty() || is_star(lines[i])) continue;
        Split& split = splits[i];
        split.words = words_at(lines[i].tabbed);
        const std::vector<Word>& words = split.words;
        if (words.size() < 2 || words[0].text.back() != ':') return {};
        if (groupWidth == 0) groupWidth = words[1].text.size();
        std::size_t leading = 1;
        while (leading < words.size() && all_hex(words[leading].text) &&
               words[leading].text.size() % 2 == 0 && words[leading].text.size() <= groupWidth)
            ++leading;
        split.leading = leading - 1;
        for (int r = 0; r < kXxdReadings; ++r) {
            for (std::size_t k = split.leading; k >= 1 && split.groups[r] == 0; --k) {
                const std::string want = k + 1 < words.size() ? xxd_column(words, k, r) : "";
                if (!want.empty() &&
                    shows_with_tabs(lines[i].tabbed.substr(words[k + 1].at), want)) {
                    split.groups[r] = k;
                    split.text[r] = want;  // the column as the tool wrote it
                }
            }
            fits[r] = fits[r] && split.groups[r] != 0;
        }
    }
    const int reading = static_cast<int>(std::find(fits, fits + kXxdReadings, true) - fits);
    std::vector<Line> relaid = lines;
    std::vector<std::string> hex(lines.size()), text(lines.size());
    std::size_t widest = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Split& split = splits[i];
        if (split.words.empty()) continue;
        // Where no reading fits every line, each line its own, or its words as they stand.
        int r = reading;
        for (int other = 0; r == kXxdReadings && other < kXxdReadings; ++other)
            if (split.groups[other] != 0) r = other;
        const std::size_t groups = r == kXxdReadings ? split.leading : split.groups[r];
        for (std::size_t g = 1; g <= groups; ++g)
            hex[i] += (g == 1 ? "" : " ") + split.words[g].text;
        if (r != kXxdReadings) {
            text[i] = split.text[r];
        } else if (groups + 1 < split.words.size()) {
            text[i] = lines[i].tabbed.substr(split.words[groups + 1].at);
            std::replace(text[i].begin(), text[i].end(), '\t', ' ');
        }
        if (groups > 0) widest = std::max(widest, groups * (groupWidth + 1) - 1);
    }
    if (hexWidth == std::string::npos) hexWidth = widest;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (splits[i].words.empty()) continue;
        std::string& h = hex[i];
        // xxd -e writes a short last group on the right of its column, xxd on the left.
        const std::size_t last = h.rfind(' ') == std::string::npos ? 0 : h.rfind(' ') + 1;
        if (reading == 1 && h.size() - last < groupWidth)
            h.insert(last, groupWidth - (h.size() - last), ' ');
        if (h.size() < hexWidth) h.resize(hexWidth, ' ');
        relaid[i].text =
                splits[i].words[0].text + " " + h + (text[i].empty() ? "" : "  " + text[i]);
    }
    return relaid;
}

}  // namespace

const DumpForm kXxdForm = {"xxd",
                           "xxd",
                           "'OFFSET: ' then groups in the first line's columns, two blanks and "
                           "the text column (xxd, -u, -c, -g, -a; xxd -e with --endian little; "
                           "srec_cat -HEX_Dump, its text column after a '#')",
                           recognises_xxd,
                           read_xxd,
                           true,
                           relaid_xxd};
}  // namespace s5k4h7_otp
