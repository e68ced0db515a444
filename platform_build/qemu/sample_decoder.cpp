// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Decodes each image with a fresh load of the library it is given and prints every log line and
// the record's bits: two builds of the library must print the same.
//
// Usage: sample_decoder LIBRARY.so IMAGE...

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "host_harness.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sample_decoder LIBRARY.so IMAGE...\n");
        return 2;
    }
    host_harness::LogCapture log;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "sample_decoder: cannot read %s\n", argv[i]);
            return 2;
        }
        const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        host_harness::LoadedLibrary library(argv[1]);
        if (!library.ok()) {
            std::fprintf(stderr, "sample_decoder: %s\n", library.error().c_str());
            return 2;
        }
        std::uint32_t record[5];
        std::memset(record, host_harness::kUntouchedByte, sizeof record);
        library.apis().formatWbData(image.data(), static_cast<std::uint32_t>(image.size()),
                                    static_cast<WbCalibration*>(static_cast<void*>(record)));
        std::printf("== %s\n", argv[i]);
        for (const host_harness::LogEntry& e : log.take())
            std::printf("%c %s %s%s", host_harness::priority_letter(e.priority), e.tag.c_str(),
                        e.message.c_str(),
                        e.message.empty() || e.message.back() != '\n' ? "\n" : "");
        std::printf("record %08x %08x %08x %08x %08x\n", record[0], record[1], record[2], record[3],
                    record[4]);
    }
    return 0;
}
