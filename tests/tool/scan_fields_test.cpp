// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The lot reads the library's identification and golden lines with scan_fields where it used
// sscanf: on any line, and on the odd lines of a foreign library above all, it must read what
// sscanf reads. sscanf itself is the reference here.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "input/text.h"

namespace {

constexpr const char* kIdentity =
        "MID %15s PN %15s SenserID %15s LensID %15s VCMID %15s Date %15[^/]/%15s";
constexpr const char* kGolden = "Golden R/G %31[^,], B/G %31[^,], Gr/Gb %31s";

// What sscanf stores for the format, in order: as many fields as it says it read.
std::vector<std::string> by_sscanf(const std::string& text, bool identity) {
    char f[7][32] = {};
    const int n = identity ? std::sscanf(text.c_str(), kIdentity, f[0], f[1], f[2], f[3], f[4],
                                         f[5], f[6])
                           : std::sscanf(text.c_str(), kGolden, f[0], f[1], f[2]);
    std::vector<std::string> fields;
    for (int i = 0; i < n; ++i) fields.emplace_back(f[i]);
    return fields;
}

std::vector<std::string> by_scan_fields(const std::string& text, bool identity) {
    std::vector<std::string_view> views;
    const std::size_t n =
            s5k4h7_otp::scan_fields(text.c_str(), identity ? kIdentity : kGolden, views);
    EXPECT_EQ(n, views.size());
    return {views.begin(), views.end()};
}

TEST(ScanFields, ReadsTheLinesAsSscanfDoes) {
    struct Case {
        const char* line;
        bool identity;
        std::size_t fields;  // what sscanf reads: checked, so that the table means what it says
    };
    const Case cases[] = {
            {"MID 0x1 PN 0x22 SenserID 0x3 LensID 0x4 VCMID 0x5 Date 0x17/0xc", true, 7},
            {"MID 0x1 PN 0x22 SenserID 0x3 LensID 0x4 VCMID 0x5 Date 0x17/0xc/0x1f", true, 7},
            {"MID\t0x1  PN 0x2 SenserID 0x3 LensID 0x4 VCMID 0x5 Date   0x17/  0xc", true, 7},
            {"MID 0x1 PN 0x2 SenserID 0x3 LensID 0x4 VCMID 0x5 Date 0x17 /0xc", true, 7},
            {"MID 0x1 PN 0x2 SenserID 0x3 LensID 0x4 VCMID 0x5 Date /0xc", true, 5},
            {"MID 0x1 PN 0x2 SenserID 0x3 LensID 0x4 VCMID 0x5 Date 0x17/", true, 6},
            {"MID 0x1 PN 0x2 SenserID 0x3 LensID 0x4 VCMID 0x5", true, 5},
            {"MID 0123456789abcdefXYZ PN 0x2 SenserID 0x3 LensID 0x4 VCMID 0x5 Date 1/2", true, 1},
            {"MID 0123456789abcdePN 0x2 SenserID 0x3 LensID 0x4 VCMID 0x5 Date 1/2", true, 7},
            {"MID 0x1 PN 0x2 SenserID 0x3 LensID 0x4 VCMID 0x5 Date 0123456789abcdefg/2", true, 6},
            {"MIDx 0x1", true, 1},
            {"MID ", true, 0},
            {"", true, 0},
            {"Golden R/G 0.512000, B/G 0.611000, Gr/Gb 1.000000", false, 3},
            {"Golden R/G nan, B/G -inf, Gr/Gb 1.000000 and more", false, 3},
            {"Golden R/G 0.5 , B/G 0.6 ,Gr/Gb\t1", false, 3},
            {"Golden R/G , B/G 0.6, Gr/Gb 1", false, 0},
            {"Golden R/G 0.5, B/G 0.6", false, 2},
            {"Golden R/G 0.5 B/G 0.6, Gr/Gb 1", false, 1},
            {"Golden R/G 0123456789012345678901234567890123456789, B/G 1, Gr/Gb 1", false, 1},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> expected = by_sscanf(c.line, c.identity);
        EXPECT_EQ(expected.size(), c.fields) << "'" << c.line << "'";
        EXPECT_EQ(by_scan_fields(c.line, c.identity), expected) << "'" << c.line << "'";
    }
}

TEST(ScanFields, ReadsRandomlyDamagedLinesAsSscanfDoes) {
    // Real lines, each damaged a few times by inserting, deleting or replacing a character
    // from those the formats turn on (white space of every kind, the separators, the letters
    // of the words, long runs).
    const std::string seeds[] = {
            "MID 0x1 PN 0x22 SenserID 0x3 LensID 0x44 VCMID 0x5 Date 0x17/0xc",
            "Golden R/G 0.512000, B/G 0.611000, Gr/Gb 1.000000",
    };
    const std::string alphabet = " \t\n\v\f\r/,xMIDPNGRB0123456789abcdef.-\x80\xff";
    std::mt19937 random(20270101);
    std::size_t whole = 0, cut = 0;  // lines read to their last field, and lines that were not
    for (int i = 0; i < 40000; ++i) {
        const bool identity = i % 2 == 0;
        std::string line = seeds[identity ? 0 : 1];
        const int damage = 1 + static_cast<int>(random() % 4);
        for (int d = 0; d < damage && !line.empty(); ++d) {
            const std::size_t at = random() % line.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
                case 0:
                    line.insert(at, 1, c);
                    break;
                case 1:
                    line.erase(at, 1);
                    break;
                case 2:
                    line[at] = c;
                    break;
                default:
                    line.insert(at, 10 + random() % 30, c);  // past a field's width
                    break;
            }
        }
        const std::vector<std::string> expected = by_sscanf(line, identity);
        ASSERT_EQ(by_scan_fields(line, identity), expected) << "'" << line << "'";
        ++(expected.size() == (identity ? 7u : 3u) ? whole : cut);
    }
    // Both kinds are common, or the comparison would say little about one of them.
    EXPECT_GT(whole, 4000u);
    EXPECT_GT(cut, 4000u);
}

}  // namespace
