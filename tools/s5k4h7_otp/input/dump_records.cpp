// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The record files OTP programmers export: Intel HEX and Motorola S-records (objcopy -O ihex,
// objcopy -O srec).
//
// Every record's checksum is verified, the data must run from address 0 with no gap or overlap,
// and the file must end with its end record. A record type that would change what the data means
// (an address base that breaks the run, a reserved type) is refused, never skipped.

#include <cstdint>
#include <numeric>

#include "input/dump.h"

namespace s5k4h7_otp {
namespace {

// The bytes of a record's hex digits after its first `skip` characters, or false.
bool record_bytes(const std::string& text, std::size_t skip, std::vector<std::uint8_t>& bytes) {
    // `skip` must not exceed the length of `text`, or substr throws; both readers check the length
    // before they call. It is 1 for the ':' and 2 for an 'S' with its type digit.
    std::string digits = text.substr(skip);
    while (!digits.empty() && is_blank(digits.back())) digits.pop_back();
    if (!all_hex(digits) || digits.size() % 2 != 0) return false;
    // The record replaces what `bytes` held, and only once its digits have passed; on false the
    // caller's vector is left as it was.
    bytes.clear();
    for (std::size_t k = 0; k < digits.size(); k += 2) bytes.push_back(byte_at(digits, k));
    return true;
}

// Where data that must run on from the data before does not: the refusal, or "".
std::string run_problem(unsigned long address, std::size_t end) {
    if (address == end) return "";
    return "data at address " + std::to_string(address) + " where the data before ends at " +
           std::to_string(end) + (address > end ? ": a gap" : ": an overlap");
}

// A 16-bit sum as four hex digits, as ASCII-Hex's checksum is written.
std::string hex16(unsigned long value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(4, '0');
    for (std::size_t k = 0; k < 4; ++k) text[3 - k] = kDigits[(value >> (4 * k)) & 0xF];
    return text;
}

// ---- Intel HEX: ":LLAAAATT<data>CC", the bytes summing to 0 modulo 256

constexpr std::uint8_t kIhexData = 0x00, kIhexEnd = 0x01, kIhexSegment = 0x02,
                       kIhexStartSegment = 0x03, kIhexLinear = 0x04, kIhexStartLinear = 0x05;

bool recognises_ihex(const Line& first) {
    std::vector<std::uint8_t> bytes;
    // Eleven characters is the shortest record there is: ':' and ten digits for length, two
    // address bytes, type and checksum, as in ":00000001FF".
    return first.text.size() >= 11 && first.text[0] == ':' && record_bytes(first.text, 1, bytes);
}

// Checks each record in full before using it, then appends its data to `out`. The size of `out`
// doubles as the next address expected, so it must be empty on entry.
bool read_ihex(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
               std::string& error) {
    const DumpForm& f = kIntelHexForm;
    // Added to the 16-bit address of each data record. It stays 0 until an address record sets it,
    // and each later one replaces it.
    unsigned long base = 0;
    bool ended = false;
    for (const Line& line : dump.lines) {
        // Always returns false, so that "return refuse(...)" both fills `error` with this line's
        // problem and ends the read.
        const auto refuse = [&](const std::string& problem) {
            error = dump_error(dump, &line, kIntelHexForm, problem);
            return false;
        };
        if (ended) return refuse("a record after the end-of-file record");
        std::vector<std::uint8_t> r;
        if (line.text.empty() || line.text[0] != ':' || !record_bytes(line.text, 1, r))
            return refuse("not a record ':' followed by hex bytes: '" + printable(line.text) + "'");
        // Has to come before the fields are read: r[0] to r[3] and the data range below all rely
        // on five bytes being there.
        if (r.size() < 5) return refuse("a record shorter than its five header bytes");
        // The length byte counts data alone; the five others are itself, two address bytes, type
        // and checksum. ":0300000040074B6B" has 3 data bytes and 8 in all.
        if (r.size() != std::size_t{r[0]} + 5)
            return refuse("its length byte says " + std::to_string(r[0]) + " data bytes, it has " +
                          std::to_string(r.size() - 5));
        // The checksum byte is part of the sum. For ":0300000040074B6B" the bytes before it add up
        // to 0x95, and 0x95 + 0x6B is 0x100, which is 0 modulo 256. Starting from 0u keeps the sum
        // from being cut to eight bits.
        const unsigned sum = std::accumulate(r.begin(), r.end(), 0u);
        if (sum % 256 != 0) return refuse("its checksum does not match");
        const unsigned long address = (static_cast<unsigned long>(r[1]) << 8) | r[2];
        const std::uint8_t type = r[3];
        const std::vector<std::uint8_t> data(r.begin() + 4, r.end() - 1);
        switch (type) {
            case kIhexData:
                // With 16 bytes read, the next record must say address 16: 32 would be a gap and 8
                // an overlap. Records out of order are therefore refused, even if together they
                // would fill the range.
                if (base + address != out.size())
                    return refuse("data at address " + std::to_string(base + address) +
                                  " where the data before ends at " + std::to_string(out.size()) +
                                  (base + address > out.size() ? ": a gap" : ": an overlap"));
                if (out.size() + data.size() > kMaxInputBytes)
                    return refuse("data past any OTP image");
                out.insert(out.end(), data.begin(), data.end());
                break;
            case kIhexEnd:
                if (!data.empty() || address != 0) return refuse("an end record that holds data");
                ended = true;
                break;
            case kIhexSegment:
            case kIhexLinear:
                // Guards data[0] and data[1] below, which exist only if the length is 2.
                if (r[0] != 2) return refuse("an address record of the wrong length");
                // A segment counts in units of 16 bytes and a linear base in units of 65536, so
                // segment 0x1000 and linear 0x0001 both give 65536. The new base is not judged
                // here; the next data record shows whether it continues the run.
                base = ((static_cast<unsigned long>(data[0]) << 8) | data[1])
                       << (type == kIhexSegment ? 4 : 16);
                break;
            case kIhexStartSegment:
            case kIhexStartLinear:
                break;  // where a program would start: nothing to do with the data
            default:
                return refuse("record type " + std::to_string(type) +
                              ", which Intel HEX does "
                              "not define");
        }
    }
    if (!ended) {
        error = dump_error(dump, &dump.lines.back(), f,
                           "no end-of-file record: the file is cut short");
        return false;
    }
    form = "Intel HEX";
    return true;
}

// ---- S-records: "S1" + count + address + data + checksum, the checksum the ones' complement of
// the low byte of the sum of count, address and data

bool recognises_srec(const Line& first) {
    // Ten characters is the shortest record with a two-byte address, as in "S9030000FC". Any digit
    // is accepted as the type; read_srec is the one to refuse the reserved S4.
    std::vector<std::uint8_t> bytes;
    return first.text.size() >= 10 && first.text[0] == 'S' && first.text[1] >= '0' &&
           first.text[1] <= '9' && record_bytes(first.text, 2, bytes);
}

bool read_srec(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
               std::string& error) {
    const DumpForm& f = kSrecForm;
    bool ended = false;
    // The last record a count (S5, S6) that matched the data records before it: SRecord's
    // srec_cat writes one and no termination record for an image without a start address.
    bool counted = false;
    unsigned long dataRecords = 0;
    for (const Line& line : dump.lines) {
        const auto refuse = [&](const std::string& problem) {
            error = dump_error(dump, &line, kSrecForm, problem);
            return false;
        };
        if (ended) return refuse("a record after the termination record");
        std::vector<std::uint8_t> r;
        if (line.text.size() < 2 || line.text[0] != 'S' || !record_bytes(line.text, 2, r))
            return refuse("not a record 'S' type and hex bytes: '" + printable(line.text) + "'");
        const char type = line.text[1];
        if (r.empty() || r.size() != std::size_t{r[0]} + 1)
            return refuse("its count byte does not match its length");
        const unsigned sum = std::accumulate(r.begin(), r.end() - 1, 0u);
        if (static_cast<std::uint8_t>(~sum) != r.back())
            return refuse("its checksum does not match");
        std::size_t addressBytes = 0;
        switch (type) {
            case '0':
            case '1':
            case '5':
            case '9':
                addressBytes = 2;
                break;
            case '2':
            case '6':
            case '8':
                addressBytes = 3;
                break;
            case '3':
            case '7':
                addressBytes = 4;
                break;
            default:
                return refuse(std::string("record type S") + type + ", which is reserved");
        }
        if (r.size() < 2 + addressBytes) return refuse("a record too short for its address");
        unsigned long address = 0;
        for (std::size_t k = 0; k < addressBytes; ++k) address = (address << 8) | r[1 + k];
        const std::vector<std::uint8_t> data(
                r.begin() + 1 + static_cast<std::ptrdiff_t>(addressBytes), r.end() - 1);
        if (type == '1' || type == '2' || type == '3') {
            const std::string problem = run_problem(address, out.size());
            if (!problem.empty()) return refuse(problem);
            if (out.size() + data.size() > kMaxInputBytes) return refuse("data past any OTP image");
            out.insert(out.end(), data.begin(), data.end());
            ++dataRecords;
            counted = false;
        } else if (type == '5' || type == '6') {
            if (!data.empty() || address != dataRecords)
                return refuse("its record count says " + std::to_string(address) + ", there are " +
                              std::to_string(dataRecords));
            counted = true;
        } else if (type >= '7') {
            ended = true;
        }
    }
    if (!ended && !(counted && dataRecords > 0)) {
        error = dump_error(dump, &dump.lines.back(), f,
                           "no termination record (S7, S8 or S9), nor a count record (S5, S6) "
                           "of the data records at its end: the file is cut short");
        return false;
    }
    form = "S-record";
    return true;
}

// ---- TI-TXT: "@ADDR" lines, each opening a section of hex bytes, and "q" at the end
// (srec_cat -Texas_Instruments_TeXT, TI's MSP430 programmers)

bool recognises_ti_txt(const Line& first) {
    std::string t = first.text;
    while (!t.empty() && is_blank(t.back())) t.pop_back();
    return t.size() >= 2 && t[0] == '@' && all_hex(t.substr(1));
}

bool read_ti_txt(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                 std::string& error) {
    bool ended = false, inSection = false;
    for (const Line& line : dump.lines) {
        const auto refuse = [&](const std::string& problem) {
            error = dump_error(dump, &line, kTiTxtForm, problem);
            return false;
        };
        const std::vector<std::string> words = split_words(line.text, false);
        if (ended) return refuse("a line after the end-of-file line 'q'");
        if (words.size() == 1 && (words[0] == "q" || words[0] == "Q")) {
            ended = true;
        } else if (words[0][0] == '@') {
            const std::string digits = words[0].substr(1);
            if (words.size() != 1 || digits.empty() || digits.size() > 8 || !all_hex(digits))
                return refuse("not a section address '@' and hex digits: '" + printable(line.text) +
                              "'");
            const std::string problem = run_problem(std::stoul(digits, nullptr, 16), out.size());
            if (!problem.empty()) return refuse(problem);
            inSection = true;
        } else {
            if (!inSection) return refuse("data before the first section address '@ADDR'");
            for (const std::string& word : words) {
                if (word.size() != 2 || !all_hex(word))
                    return refuse("not a hex byte: '" + printable(word) + "'");
                if (out.size() >= kMaxInputBytes) return refuse("data past any OTP image");
                out.push_back(byte_at(word, 0));
            }
        }
    }
    if (!ended) {
        error = dump_error(dump, &dump.lines.back(), kTiTxtForm,
                           "no end-of-file line 'q': the file is cut short");
        return false;
    }
    form = "TI-TXT";
    return true;
}

// ---- ASCII-Hex: STX (0x02), bytes as two hex digits each followed by one execution character
// (a blank, '%', '\'' or ','), "$Annnn," to set the address, ETX (0x03) at the end, and after
// it srec_cat's "$Snnnn,", the 16-bit sum of the bytes (srec_cat -ASCII_Hex)

constexpr char kStx = '\x02', kEtx = '\x03';

bool recognises_ascii_hex(const Line& first) {
    const std::size_t at = first.text.find_first_not_of(' ');
    return at != std::string::npos && first.text[at] == kStx;
}

// An ASCII-Hex command at `i`: "$Annnn," sets the address, which must be where the data before
// ends; "$Snnnn," gives the 16-bit sum of the bytes, which must be theirs. A comma as the
// execution character ends a command with a dot. The index after it, or npos and `problem`.
std::size_t ascii_hex_command(const std::string& t, std::size_t i, char execution, bool ended,
                              std::size_t size, unsigned long sum, bool& summed,
                              std::string& problem) {
    const char command = t[i + 1];
    const char close = execution == ',' ? '.' : ',';
    const std::size_t end = t.find(close, i + 2);
    const std::string digits = end == std::string::npos ? "" : t.substr(i + 2, end - i - 2);
    if (digits.empty() || digits.size() > 8 || !all_hex(digits)) {
        problem = std::string("not a command '$") + command + "' and hex digits ended by '" +
                  close + "'";
        return std::string::npos;
    }
    const unsigned long value = std::stoul(digits, nullptr, 16);
    if (command == 'A')
        problem = ended ? "an address after the end-of-text character" : run_problem(value, size);
    else if (value != (sum & 0xFFFF))
        problem = "its checksum says " + digits + ", the bytes sum to " + hex16(sum);
    else
        summed = true;
    return problem.empty() ? end + 1 : std::string::npos;
}

bool read_ascii_hex(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                    std::string& error) {
    bool started = false, ended = false, summed = false;
    char execution = 0;  // the one the file uses, once a byte has shown it
    unsigned long sum = 0;
    for (const Line& line : dump.lines) {
        const std::string& t = line.text;
        const auto refuse = [&](const std::string& problem, std::size_t at) {
            error = dump_error(dump, &line, kAsciiHexForm, problem, at + 1);
            return false;
        };
        for (std::size_t i = 0; i < t.size();) {
            const char c = t[i];
            if (c == ' ' && execution != ' ') {  // blanks between commands and before STX
                ++i;
            } else if (!started) {
                if (c != kStx) return refuse("no start-of-text character (STX) first", i);
                started = true;
                ++i;
            } else if (c == '$' && i + 1 < t.size() && (t[i + 1] == 'A' || t[i + 1] == 'S')) {
                std::string problem;
                const std::size_t next =
                        ascii_hex_command(t, i, execution, ended, out.size(), sum, summed, problem);
                if (next == std::string::npos) return refuse(problem, i);
                i = next;
            } else if (ended) {
                return refuse(
                        "something after the end-of-text character (ETX) but its "
                        "checksum: '" +
                                printable(t.substr(i)) + "'",
                        i);
            } else if (c == kEtx) {
                ended = true;
                ++i;
            } else if (i + 1 < t.size() && is_hex_digit(c) && is_hex_digit(t[i + 1])) {
                // Writers leave out the execution character before a line's end or the ETX.
                const char next = i + 2 < t.size() ? t[i + 2] : ' ';
                const bool executes = next == ' ' || next == '%' || next == '\'' || next == ',';
                if (!executes && next != kEtx)
                    return refuse("not a hex byte: '" + printable(t.substr(i, 3)) + "'", i);
                if (executes && i + 2 < t.size()) {
                    if (execution != 0 && next != execution)
                        return refuse(std::string("an execution character '") + next +
                                              "' where the file uses '" + execution + "'",
                                      i + 2);
                    execution = next;
                }
                if (out.size() >= kMaxInputBytes) return refuse("data past any OTP image", i);
                out.push_back(byte_at(t, i));
                sum += out.back();
                i += executes && i + 2 < t.size() ? std::size_t{3} : std::size_t{2};
            } else {
                return refuse("not a hex byte: '" + printable(t.substr(i, 3)) + "'", i);
            }
        }
    }
    if (!ended) {
        error = dump_error(dump, &dump.lines.back(), kAsciiHexForm,
                           "no end-of-text character (ETX): the file is cut short");
        return false;
    }
    form = summed ? "ASCII-Hex, its checksum verified" : "ASCII-Hex";
    return true;
}

}  // namespace

const DumpForm kIntelHexForm = {"ihex",
                                "Intel HEX",
                                "records ':LLAAAATT...CC' (objcopy -O ihex), each checksum "
                                "verified, data from address 0 without gaps, an end record",
                                recognises_ihex,
                                read_ihex,
                                true};
const DumpForm kSrecForm = {"srec",
                            "S-record",
                            "records 'S1...', 'S2...', 'S3...' (objcopy -O srec), each checksum "
                            "verified, data from address 0 without gaps, a termination record",
                            recognises_srec,
                            read_srec,
                            true};

const DumpForm kTiTxtForm = {"ti-txt",
                             "TI-TXT",
                             "sections '@ADDR' of hex bytes and 'q' at the end (srec_cat "
                             "-Texas_Instruments_TeXT), data from address 0 without gaps",
                             recognises_ti_txt,
                             read_ti_txt,
                             true};
const DumpForm kAsciiHexForm = {"ascii-hex",
                                "ASCII-Hex",
                                "STX, hex bytes each with its execution character, '$A...,' "
                                "addresses, ETX and a '$S...,' checksum (srec_cat -ASCII_Hex), "
                                "data from address 0 without gaps",
                                recognises_ascii_hex,
                                read_ascii_hex,
                                true};

}  // namespace s5k4h7_otp
