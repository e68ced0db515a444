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
    std::string digits = text.substr(skip);
    while (!digits.empty() && is_blank(digits.back())) digits.pop_back();
    if (!all_hex(digits) || digits.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t k = 0; k < digits.size(); k += 2) bytes.push_back(byte_at(digits, k));
    return true;
}

// ---- Intel HEX: ":LLAAAATT<data>CC", the bytes summing to 0 modulo 256

constexpr std::uint8_t kIhexData = 0x00, kIhexEnd = 0x01, kIhexSegment = 0x02,
                       kIhexStartSegment = 0x03, kIhexLinear = 0x04, kIhexStartLinear = 0x05;

bool recognises_ihex(const Line& first) {
    std::vector<std::uint8_t> bytes;
    return first.text.size() >= 11 && first.text[0] == ':' && record_bytes(first.text, 1, bytes);
}

bool read_ihex(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
               std::string& error) {
    const DumpForm& f = kIntelHexForm;
    unsigned long base = 0;
    bool ended = false;
    for (const Line& line : dump.lines) {
        const auto refuse = [&](const std::string& problem) {
            error = dump_error(dump, &line, kIntelHexForm, problem);
            return false;
        };
        if (ended) return refuse("a record after the end-of-file record");
        std::vector<std::uint8_t> r;
        if (line.text.empty() || line.text[0] != ':' || !record_bytes(line.text, 1, r))
            return refuse("not a record ':' followed by hex bytes: '" + printable(line.text) + "'");
        if (r.size() < 5) return refuse("a record shorter than its five header bytes");
        if (r.size() != std::size_t{r[0]} + 5)
            return refuse("its length byte says " + std::to_string(r[0]) + " data bytes, it has " +
                          std::to_string(r.size() - 5));
        const unsigned sum = std::accumulate(r.begin(), r.end(), 0u);
        if (sum % 256 != 0) return refuse("its checksum does not match");
        const unsigned long address = (static_cast<unsigned long>(r[1]) << 8) | r[2];
        const std::uint8_t type = r[3];
        const std::vector<std::uint8_t> data(r.begin() + 4, r.end() - 1);
        switch (type) {
            case kIhexData:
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
                if (r[0] != 2) return refuse("an address record of the wrong length");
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
            if (address != out.size())
                return refuse("data at address " + std::to_string(address) +
                              " where the data before ends at " + std::to_string(out.size()) +
                              (address > out.size() ? ": a gap" : ": an overlap"));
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

}  // namespace s5k4h7_otp
