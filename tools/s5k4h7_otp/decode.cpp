// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// decode: hands OTP images to the real shared object, as the camera host does, and shows what
// came back.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "host_harness.h"
#include "input/input.h"
#include "otp_image.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// Decodes OTP images by passing their bytes to the plug-in library and printing the record each
// call returns, as text or as one JSON document. run_decode reads every input, picks and loads the
// library, then calls it once per image, with one load shared by the whole run unless --reload is
// given. A Result without a value means that the buffer was rejected; one such image makes the
// exit status kExitRejected, while the rest are still decoded.
struct DecodeOptions {
    std::vector<std::string> files;
    std::string library;
    bool libraryGiven = false;
    bool reload = false;
    bool json = false;
    InputFormat format;
};

// The record the library filled, or nothing when it left it untouched.
using Result = std::optional<WbCalibration>;

using otp_image::float_bits;

std::string hex32(std::uint32_t value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

void print_record_text(const InputImage& image, const Result& result) {
    if (!result) {
        std::printf("%s: record not filled (the library rejected the buffer)\n",
                    printable(image.name, 200).c_str());
        return;
    }
    const WbCalibration& r = *result;
    std::printf("%s: record filled\n", printable(image.name, 200).c_str());
    std::printf("  filled    %u\n  kindCode  %u\n", r.filled, r.kindCode);
    // %f keeps six decimals, so two different floats can print alike; the bits beside them tell
    // them apart.
    const std::pair<const char*, float> ratios[] = {
            {"rOverG", r.rOverG}, {"bOverG", r.bOverG}, {"grOverGb", r.grOverGb}};
    for (const auto& [name, value] : ratios)
        std::printf("  %-9s %f  (%s)\n", name, static_cast<double>(value),
                    hex32(float_bits(value)).c_str());
}

nlohmann::json record_json(const Result& result) {
    if (!result) return nullptr;
    const WbCalibration& r = *result;
    // The bit patterns keep the exact values, even for a NaN or an infinity, which nlohmann's
    // number output writes as null.
    return {{"filled", r.filled},
            {"kind_code", r.kindCode},
            {"r_over_g", r.rOverG},
            {"b_over_g", r.bOverG},
            {"gr_over_gb", r.grOverGb},
            {"r_over_g_bits", hex32(float_bits(r.rOverG))},
            {"b_over_g_bits", hex32(float_bits(r.bOverG))},
            {"gr_over_gb_bits", hex32(float_bits(r.grOverGb))}};
}

int run_decode(const DecodeOptions& options) {
    // Every input is read before the library sees any: a missing file fails the run with
    // nothing decoded, rather than half way through.
    std::vector<InputImage> images(options.files.size());
    std::string error;
    // The first read would use the stream up, leaving nothing for a second.
    if (std::count(options.files.begin(), options.files.end(), "-") > 1)
        return fail("standard input ('-') can be read only once");
    // The size limit is exact: 4294967295 bytes pass, while one more would reach the library as
    // size 0.
    for (std::size_t i = 0; i < options.files.size(); ++i) {
        if (!read_input(options.files[i], options.format, images[i], error)) return fail(error);
        // The routine takes a 32-bit size; a larger file would reach it with its size cut short.
        if (images[i].bytes.size() > UINT32_MAX)
            return fail(images[i].name + ": larger than the 4 GiB a host can pass");
    }

    std::string libraryPath;
    if (!library_to_load(options.library, options.libraryGiven, libraryPath, error))
        return fail(error);
    // Set up before the library is loaded and declared before it, so it outlives the library on
    // every return.
    std::unique_ptr<host_harness::LogCapture> capture;
    if (options.json) capture = std::make_unique<host_harness::LogCapture>();

    nlohmann::json files = nlohmann::json::array();
    std::unique_ptr<host_harness::LoadedLibrary> library;
    bool allFilled = true;
    for (const InputImage& image : images) {
        // Without --reload the first load serves all the images, so state that the library keeps
        // carries over from one file to the next.
        if (!library || options.reload) {
            library.reset();  // unload first, or the new load would share the old state
            library = load_plugin(libraryPath, error);
            // With --reload this can fail after some files are done: their text is already
            // printed, but in JSON mode nothing is, as the document is written only at the end.
            if (!library) return fail(error);
        }
        // image refers into images, so comparing addresses finds the first round; the line appears
        // once, after a load has succeeded.
        if (!options.json && &image == &images.front())
            std::printf("library %s\n", libraryPath.c_str());
        if (!options.json) {
            std::printf("== %s (%zu bytes%s%s)\n", printable(image.name, 200).c_str(),
                        image.bytes.size(), image.fromDump ? ", from a dump: " : "",
                        image.fromDump ? image.form.c_str() : "");
            (void)std::fflush(stdout);  // the library's lines go to stderr; keep them in order
        }
        const Result result = host_harness::call_as_host(*library, image.bytes);
        // A rejection sticks but does not end the loop: with the second of three files rejected,
        // the third is still decoded and the status is 1.
        allFilled = allFilled && result.has_value();
        if (!options.json) {
            (void)std::fflush(stderr);
            print_record_text(image, result);
            continue;
        }
        nlohmann::json log = nlohmann::json::array();
        for (const host_harness::LogEntry& entry : capture->take())
            // cppcheck-suppress useStlAlgorithm ; a transform into a json array reads no plainer
            log.push_back({{"priority", entry.priority},
                           {"level", std::string(1, host_harness::priority_letter(entry.priority))},
                           {"tag", entry.tag},
                           {"message", entry.message}});
        // Plain bytes are "raw", a base64 dump is "base64", and every other dump form counts as
        // "hex", with its exact name kept in dump_form; for raw input that is null.
        nlohmann::json file = {{"size", image.bytes.size()},
                               {"format", !image.fromDump          ? "raw"
                                          : image.form == "base64" ? "base64"
                                                                   : "hex"},
                               {"dump_form", image.fromDump ? nlohmann::json(image.form) : nullptr},
                               {"log", log},
                               {"record", record_json(result)}};
        add_file_name(file, image.name);
        files.push_back(file);
    }
    if (options.json) {
        const nlohmann::json doc = {{"library", libraryPath},
                                    {"reload", options.reload},
                                    {"files", files},
                                    {"all_filled", allFilled}};
        std::printf("%s\n", json_text(doc).c_str());
    }
    return allFilled ? kExitOk : kExitRejected;
}

}  // namespace

void add_decode_command(CLI::App& app, int* status) {
    // The callback shares ownership of the options, since parsing writes to them after this
    // function has returned.
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* command = app.add_subcommand(
            "decode",
            "Pass each FILE to the plug-in as the camera host does, one load for the whole run, "
            "and print its log lines and the record it filled");
    command->footer(exit_status_help("decode"));
    command->add_option("FILE", options->files, "OTP image, raw or hex dump; '-' reads stdin")
            ->required();
    command->add_flag("--reload", options->reload,
                      "Load the library afresh before each file, so each gets a fresh page choice");
    CLI::Option* lib = add_library_option(*command, &options->library);
    command->add_flag("--json", options->json,
                      "Print one JSON document for the run instead of text");
    add_format_option(*command, &options->format);
    command->callback([options, status, lib] {
        // Asks whether --lib was given, not what it holds, so naming the default path still counts
        // as a choice.
        options->libraryGiven = lib->count() > 0;
        *status = run_decode(*options);
    });
}

}  // namespace s5k4h7_otp
