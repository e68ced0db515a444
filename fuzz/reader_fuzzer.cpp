// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Fuzz target: the tool's reader of images and dumps. The first byte picks how the rest is
// read (automatically, as "any dump", or as one named form); the rest is the file's bytes.
//
// Checked on every input: a refusal is one non-empty line; a raw read keeps the bytes as they
// are; what is not text (a NUL or another byte no text holds, outside UTF-16) is never read as a
// dump; a read image is never larger than the input limit. Sanitizers see the rest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/input.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "reader_fuzzer: %s: %s\n", what, detail.c_str());
    std::abort();
}

// STX and ETX frame ASCII-Hex.
bool text_byte(std::uint8_t c) {
    return (c >= 0x20 && c < 0x7F) || (c >= 0x09 && c <= 0x0D) || c == 0x02 || c == 0x03;
}

// Text as the reader may take it: ASCII text bytes (after a UTF-8 mark), or UTF-16 of them.
bool may_be_text(const std::vector<std::uint8_t>& b) {
    std::size_t start = b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 3 : 0;
    bool plain = true;
    for (std::size_t i = start; i < b.size() && plain; ++i) plain = text_byte(b[i]);
    if (plain) return true;
    if (b.size() % 2 != 0) return false;
    start = b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)) ? 2
                                                                                                : 0;
    for (const std::size_t zero : {0u, 1u}) {
        bool ok = true;
        for (std::size_t i = start; i + 1 < b.size() && ok; i += 2)
            ok = b[i + zero] == 0 && text_byte(b[i + 1 - zero]);
        if (ok) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0 || size - 1 > s5k4h7_otp::kMaxInputBytes) return 0;
    static const std::vector<std::string> forms = [] {
        std::vector<std::string> names = {"auto", "hex"};
        for (const std::string& name : s5k4h7_otp::dump_form_names()) names.push_back(name);
        return names;
    }();
    s5k4h7_otp::InputFormat format;
    format.form = forms[input[0] % forms.size()];
    format.endian = static_cast<s5k4h7_otp::Endian>((input[0] / forms.size()) % 3);
    const std::vector<std::uint8_t> bytes(input + 1, input + size);
    s5k4h7_otp::InputImage image;
    std::string error;
    if (!s5k4h7_otp::image_from_bytes("fuzz", bytes, format, image, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            fault("a refusal that is not one line", error);
        return 0;
    }
    if (image.bytes.size() > s5k4h7_otp::kMaxInputBytes)
        fault("an image past the limit", image.form);
    // A gzip file is read as what it holds, whose bytes only zlib knows: it must say so
    // (unless it was asked for raw).
    if (format.form != "raw" && bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) {
        const std::string said = " (gzip-compressed)";
        if (image.form.size() < said.size() ||
            image.form.compare(image.form.size() - said.size(), said.size(), said) != 0)
            fault("a gzip file read as if it were not one", image.form);
        return 0;
    }
    if (image.form == "raw") {
        if (image.bytes != bytes) fault("a raw read changed the bytes", format.form);
        return 0;
    }
    if (format.form == "auto" && !may_be_text(bytes))
        fault("bytes that are not text were read as a dump", image.form);
    return 0;
}
