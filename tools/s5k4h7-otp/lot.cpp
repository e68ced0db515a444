// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// lot: judges a whole lot of modules as freshly started phones would (a fresh load of the real
// shared object for every module), writes a row per module, and summarises the lot.
//
// Every verdict is the library's own: the record it filled or left alone, and the lines it
// logged, from which the page, the identification and the golden ratios are read. Workers are
// processes (one library load at a time each), so a module can never see another's page choice.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <set>

#include "host_harness.h"
#include "input.h"
#include "numbers.h"
#include "otp_image.h"
#include "tool.h"

namespace otp_tool {
namespace {

struct LotOptions {
    std::vector<std::string> paths;
    std::string csv, jsonl, plot, library;
    bool libraryGiven = false;
    bool json = false;
    std::optional<double> tolerance;
    unsigned jobs = 0;
    InputFormat format;
};

// What one module came to. Everything but `file` travels from a worker as JSON.
struct Row {
    std::string file;
    bool readable = true;
    bool filled = false;
    std::string reason;  // empty when filled
    std::optional<int> page;
    std::string mid, pn, sensorId, lensId, vcmId, date;  // as the library logged them
    std::array<float, 3> unit{};                         // the record's floats
    std::array<std::string, 3> golden;                   // as the library logged them
    std::size_t size = 0;
    std::string form;
    std::string detail;  // the library's error line, or why the file could not be read
    std::uint64_t hash[2] = {0, 0};
};

// Two independent 64-bit FNV-1a hashes of a module's bytes: identical images share both, and
// two different ones sharing both is not a thing a lot will meet.
void hash_bytes(const std::vector<std::uint8_t>& bytes, std::uint64_t out[2]) {
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (std::uint8_t c : bytes) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ static_cast<std::uint8_t>(c + 0x5b)) * 0x100000001b3ull;
    }
    a ^= bytes.size();
    out[0] = a;
    out[1] = b;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The text after "routine:N " of a library line.
std::string message_of(const std::string& line) {
    const std::size_t space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

// Judges one module with a fresh load of the library.
Row judge(const std::string& path, const std::string& library, const InputFormat& format,
          host_harness::LogCapture& capture) {
    Row row;
    InputImage image;
    std::string error;
    if (!read_input(path, format, image, error)) {
        row.readable = false;
        row.reason = "unreadable file";
        row.detail = error;
        return row;
    }
    row.size = image.bytes.size();
    row.form = image.form;
    hash_bytes(image.bytes, row.hash);

    std::optional<WbCalibration> record;
    {
        const host_harness::LoadedLibrary loaded(library);
        record = host_harness::call_as_host(loaded, image.bytes);
    }
    row.filled = record.has_value();
    if (row.filled) row.unit = {record->rOverG, record->bOverG, record->grOverGb};

    bool written = false;  // a page with flag 0x40 failed its checksum in the library's lines
    std::size_t examined = 0;
    for (const host_harness::LogEntry& entry : capture.take()) {
        const std::string m = message_of(entry.message);
        if (starts_with(m, "REF_CRC ")) {
            const std::size_t pageIndex = examined++;
            if (pageIndex < otp_image::kPageCount && m.find("CRC_MATCH 0") != std::string::npos &&
                image.bytes.size() >= otp_image::kPagesBytes &&
                image.bytes[pageIndex * otp_image::kPageSize] == otp_image::kValidFlag)
                written = true;
        } else if (starts_with(m, "Page 0x")) {
            row.page = static_cast<int>(std::strtol(m.c_str() + 7, nullptr, 16));
        } else if (starts_with(m, "MID ")) {
            char mid[16], pn[16], sensor[16], lens[16], vcm[16], d8[16], d9[16];
            if (std::sscanf(m.c_str(),
                            "MID %15s PN %15s SenserID %15s LensID %15s VCMID %15s Date "
                            "%15[^/]/%15s",
                            mid, pn, sensor, lens, vcm, d8, d9) == 7) {
                row.mid = mid;
                row.pn = pn;
                row.sensorId = sensor;
                row.lensId = lens;
                row.vcmId = vcm;
                row.date = std::string(d8) + "/" + d9;
            }
        } else if (starts_with(m, "Golden ")) {
            char rg[32], bg[32], grgb[32];
            if (std::sscanf(m.c_str(), "Golden R/G %31[^,], B/G %31[^,], Gr/Gb %31s", rg, bg,
                            grgb) == 3)
                row.golden = {rg, bg, grgb};
        } else if (entry.priority == 6) {
            row.detail = m;
            if (starts_with(m, "Invalid buffer size"))
                row.reason = "wrong size";
            else if (starts_with(m, "Invalid CRC"))
                row.reason = "checksum";
            else if (starts_with(m, "All otp pages are invalid"))
                row.reason = written ? "checksum" : "no valid page";
            else
                row.reason = "rejected";
        }
    }
    if (!row.filled && row.reason.empty()) row.reason = "rejected";
    if (!row.filled) row.page.reset();  // the page the choice settled on, for accepted modules
    return row;
}

// A row on the wire from a worker: one line of tab-separated fields. None of them can hold a
// tab or a line end (the library's lines have none, and error lines escape control bytes), and
// the ratios travel as their bits, so nothing is lost on the way.
std::string row_to_wire(const Row& r) {
    char numbers[128];
    (void)std::snprintf(numbers, sizeof numbers,
                        "%d\t%d\t%d\t%08x\t%08x\t%08x\t%zu\t%016llx\t%016llx", r.readable ? 1 : 0,
                        r.filled ? 1 : 0, r.page ? *r.page : -1, otp_image::float_bits(r.unit[0]),
                        otp_image::float_bits(r.unit[1]), otp_image::float_bits(r.unit[2]), r.size,
                        static_cast<unsigned long long>(r.hash[0]),
                        static_cast<unsigned long long>(r.hash[1]));
    std::string line = numbers;
    for (const std::string* text :
         {&r.reason, &r.mid, &r.pn, &r.sensorId, &r.lensId, &r.vcmId, &r.date, &r.golden[0],
          &r.golden[1], &r.golden[2], &r.form, &r.detail})
        line += "\t" + *text;
    return line;
}

float float_from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool row_from_wire(const std::string& line, Row& r) {
    std::vector<std::string> f;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (f.size() != 21) return false;
    r.readable = f[0] == "1";
    r.filled = f[1] == "1";
    const long page = std::strtol(f[2].c_str(), nullptr, 10);
    if (page >= 0) r.page = static_cast<int>(page);
    for (std::size_t k = 0; k < 3; ++k)
        r.unit[k] = float_from_bits(
                static_cast<std::uint32_t>(std::strtoul(f[3 + k].c_str(), nullptr, 16)));
    r.size = std::strtoul(f[6].c_str(), nullptr, 10);
    r.hash[0] = std::strtoull(f[7].c_str(), nullptr, 16);
    r.hash[1] = std::strtoull(f[8].c_str(), nullptr, 16);
    std::string* texts[] = {&r.reason,    &r.mid,       &r.pn,   &r.sensorId,
                            &r.lensId,    &r.vcmId,     &r.date, &r.golden[0],
                            &r.golden[1], &r.golden[2], &r.form, &r.detail};
    for (std::size_t k = 0; k < 12; ++k) *texts[k] = f[9 + k];
    return true;
}

// ---- the inputs, in a stable order

bool hidden(const char* name) {
    return name[0] == '.';
}

// Calls `each` with every image path under `path`: a file as given, a directory walked
// recursively in byte order of the names (hidden entries left out, symbolic links to folders
// not followed), "-" a list of paths on stdin, one a line. A path that does not exist is passed
// on too, to be reported as unreadable.
template <typename Each>
void walk(const std::string& path, Each&& each) {
    if (path == "-") {
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t n;
        while ((n = getline(&line, &capacity, stdin)) > 0) {
            std::string p(line, static_cast<std::size_t>(n));
            while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
            if (!p.empty()) each(p);
        }
        std::free(line);
        return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        each(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        each(path);  // reported as unreadable
        return;
    }
    // The entry's type from the folder itself where the file system gives it, so that a lot of
    // a hundred thousand files costs no extra call per file.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (const dirent* entry = readdir(dir))
        if (!hidden(entry->d_name)) entries.emplace_back(entry->d_name, entry->d_type);
    (void)closedir(dir);
    std::sort(entries.begin(), entries.end());
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const auto& [name, type] : entries) {
        const std::string child = prefix + name;
        unsigned char kind = type;
        struct stat cst;
        if (kind == DT_UNKNOWN && lstat(child.c_str(), &cst) == 0)
            kind = S_ISDIR(cst.st_mode) ? DT_DIR : S_ISLNK(cst.st_mode) ? DT_LNK : DT_REG;
        if (kind == DT_DIR)
            walk(child, each);
        else if (kind == DT_LNK && stat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode))
            continue;  // a link to a folder: never followed, so no walk can loop
        else
            each(child);
    }
}

// ---- output files, written as the lot is judged and put in place only when it is complete

volatile sig_atomic_t g_interrupted = 0;
extern "C" void note_interrupt(int) {
    g_interrupted = 1;
}

class OutputFile {
  public:
    bool open(const std::string& path, std::string& error) {
        path_ = path;
        if (path == "-") {
            file_ = stdout;
            return true;
        }
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        temp_ = dir + "/." + base + ".XXXXXX";
        const int fd = mkstemp(temp_.data());
        if (fd < 0) {
            error = printable(path, 200) +
                    ": cannot create a file beside it: " + std::strerror(errno);
            temp_.clear();
            return false;
        }
        const mode_t mask = umask(0);
        (void)umask(mask);
        (void)fchmod(fd, 0666 & ~mask);
        file_ = fdopen(fd, "w");
        return file_ != nullptr;
    }
    FILE* get() const { return file_; }
    bool commit(std::string& error) {
        if (file_ == nullptr) return true;
        if (file_ == stdout) return true;  // main checks the final flush
        const bool ok =
                std::fflush(file_) == 0 && std::ferror(file_) == 0 && fsync(fileno(file_)) == 0;
        const int why = errno;
        if (std::fclose(file_) != 0 || !ok) {
            file_ = nullptr;
            error = printable(path_, 200) + ": " + std::strerror(ok ? errno : why);
            discard();
            return false;
        }
        file_ = nullptr;
        if (rename(temp_.c_str(), path_.c_str()) != 0) {
            error = printable(path_, 200) + ": " + std::strerror(errno);
            discard();
            return false;
        }
        temp_.clear();
        return true;
    }
    void discard() {
        if (file_ != nullptr && file_ != stdout) (void)std::fclose(file_);
        file_ = nullptr;
        if (!temp_.empty()) (void)unlink(temp_.c_str());
        temp_.clear();
    }
    ~OutputFile() { discard(); }

  private:
    std::string path_, temp_;
    FILE* file_ = nullptr;
};

const char* const kColumns[] = {"file",        "verdict",   "reason",    "page",      "mid",
                                "pn",          "sensor_id", "lens_id",   "vcm_id",    "date",
                                "unit_rg",     "unit_bg",   "unit_grgb", "golden_rg", "golden_bg",
                                "golden_grgb", "size",      "form",      "detail"};

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string float_text(float value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

std::vector<std::string> row_fields(const Row& r) {
    const bool f = r.filled;
    return {r.file,
            f ? "filled" : "rejected",
            r.reason,
            r.page ? std::to_string(*r.page) : "",
            r.mid,
            r.pn,
            r.sensorId,
            r.lensId,
            r.vcmId,
            r.date,
            f ? float_text(r.unit[0]) : "",
            f ? float_text(r.unit[1]) : "",
            f ? float_text(r.unit[2]) : "",
            r.golden[0],
            r.golden[1],
            r.golden[2],
            r.readable ? std::to_string(r.size) : "",
            r.form,
            r.detail};
}

// ---- the summary: a few numbers per module, and names only where they are the answer

struct Summary {
    std::size_t modules = 0, filled = 0, unreadable = 0;
    std::map<std::string, std::size_t> reasons;
    std::map<int, std::size_t> pages;
    std::array<std::vector<float>, 3> unit;  // of the accepted modules, for the medians
    std::map<std::array<std::string, 3>, std::size_t> golden;
    // Each readable module's image hash and index: sorted at the end, equal hashes are the
    // identical images (24 bytes a module, and no map to keep).
    std::vector<std::array<std::uint64_t, 3>> images;
    struct Outlier {
        std::string file;
        std::array<double, 3> deviation;
    };
    std::vector<Outlier> outliers;
    std::vector<bool> isOutlier;  // a bit an accepted module, beside its ratios in `unit`
    FILE* names = nullptr;        // every module's name, one a line, to name duplicates at the end
};

void add_to_summary(Summary& s, const Row& r, std::optional<double> tolerance) {
    const auto index = static_cast<std::uint32_t>(s.modules++);
    if (s.names != nullptr) (void)std::fprintf(s.names, "%s\n", printable(r.file, 4096).c_str());
    if (!r.readable) ++s.unreadable;
    if (r.readable) s.images.push_back({r.hash[0], r.hash[1], index});
    if (!r.filled) {
        ++s.reasons[r.reason];
        return;
    }
    ++s.filled;
    if (r.page) ++s.pages[*r.page];
    for (std::size_t k = 0; k < 3; ++k) s.unit[k].push_back(r.unit[k]);
    ++s.golden[r.golden];
    bool outlier = false;
    if (tolerance) {
        std::array<double, 3> deviation{};
        for (std::size_t k = 0; k < 3; ++k) {
            const double golden = std::strtod(r.golden[k].c_str(), nullptr);
            deviation[k] = golden > 0 ? static_cast<double>(r.unit[k]) / golden - 1 : INFINITY;
            outlier = outlier || std::fabs(deviation[k]) > *tolerance;
        }
        if (outlier) s.outliers.push_back({r.file, deviation});
    }
    s.isOutlier.push_back(outlier);
}

struct Stats {
    std::size_t count = 0;
    double min = 0, median = 0, mean = 0, sd = 0, max = 0;
};

Stats stats_of(std::vector<float> values) {
    Stats st;
    st.count = values.size();
    if (values.empty()) return st;
    std::sort(values.begin(), values.end());
    st.min = values.front();
    st.max = values.back();
    const std::size_t n = values.size();
    if (n % 2 != 0)
        st.median = values[n / 2];
    else
        st.median = (double{values[n / 2 - 1]} + values[n / 2]) / 2;
    st.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    const double squares = std::accumulate(
            values.begin(), values.end(), 0.0,
            [&](double sum, float v) { return sum + (v - st.mean) * (v - st.mean); });
    st.sd = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0;
    return st;
}

// The names of the modules in `indices`, from the spooled list of names.
std::map<std::uint32_t, std::string> names_of(FILE* names, const std::set<std::uint32_t>& indices) {
    std::map<std::uint32_t, std::string> out;
    if (names == nullptr || indices.empty()) return out;
    std::rewind(names);
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t n;
    std::uint32_t index = 0;
    while ((n = getline(&line, &capacity, names)) > 0) {
        if (indices.count(index)) out[index] = std::string(line, static_cast<std::size_t>(n) - 1);
        ++index;
    }
    std::free(line);
    return out;
}

nlohmann::json summary_json(Summary& s, std::optional<double> tolerance,
                            std::vector<std::vector<std::string>>& identical) {
    nlohmann::json doc;
    doc["modules"] = s.modules;
    doc["verdicts"] = {{"filled", s.filled}, {"rejected", s.modules - s.filled}};
    doc["reasons"] = nlohmann::json::object();
    for (const auto& [reason, n] : s.reasons) doc["reasons"][reason] = n;
    doc["pages"] = nlohmann::json::object();
    for (const auto& [page, n] : s.pages) doc["pages"][std::to_string(page)] = n;
    const char* names[] = {"unit_rg", "unit_bg", "unit_grgb"};
    doc["unitRatios"] = nlohmann::json::object();
    for (std::size_t k = 0; k < 3; ++k) {
        const Stats st = stats_of(s.unit[k]);
        doc["unitRatios"][names[k]] = {{"count", st.count}, {"min", st.min}, {"median", st.median},
                                       {"mean", st.mean},   {"sd", st.sd},   {"max", st.max}};
    }
    doc["goldenRatios"] = nlohmann::json::array();
    for (const auto& [g, n] : s.golden)
        doc["goldenRatios"].push_back(
                {{"golden_rg", g[0]}, {"golden_bg", g[1]}, {"golden_grgb", g[2]}, {"modules", n}});
    std::vector<std::array<std::uint64_t, 3>>& images = s.images;  // sorted in place: no copy
    std::sort(images.begin(), images.end());
    std::map<std::uint64_t, std::vector<std::uint32_t>> duplicates;  // first index -> all
    for (std::size_t i = 0; i < images.size();) {
        std::size_t j = i + 1;
        while (j < images.size() && images[j][0] == images[i][0] && images[j][1] == images[i][1])
            ++j;
        if (j - i > 1)
            for (std::size_t k = i; k < j; ++k)
                duplicates[images[i][2]].push_back(static_cast<std::uint32_t>(images[k][2]));
        i = j;
    }
    std::set<std::uint32_t> wanted;
    for (const auto& [first, all] : duplicates) wanted.insert(all.begin(), all.end());
    const std::map<std::uint32_t, std::string> named = names_of(s.names, wanted);
    doc["identicalImages"] = nlohmann::json::array();
    for (const auto& [first, all] : duplicates) {
        std::vector<std::string> group(all.size());
        std::transform(all.begin(), all.end(), group.begin(),
                       [&](std::uint32_t i) { return named.count(i) ? named.at(i) : ""; });
        identical.push_back(group);
        doc["identicalImages"].push_back(group);
    }
    if (tolerance) {
        doc["tolerance"] = *tolerance;
        doc["outliers"] = nlohmann::json::array();
        for (const Summary::Outlier& o : s.outliers) {
            nlohmann::json entry = {{"deviation",
                                     {{"unit_rg", o.deviation[0]},
                                      {"unit_bg", o.deviation[1]},
                                      {"unit_grgb", o.deviation[2]}}}};
            add_file_name(entry, o.file);
            doc["outliers"].push_back(entry);
        }
    }
    doc["unreadableFiles"] = s.unreadable;
    return doc;
}

void print_summary_text(const Summary& s, std::optional<double> tolerance,
                        const nlohmann::json& doc,
                        const std::vector<std::vector<std::string>>& identical) {
    std::printf("lot: %zu modules: %zu filled, %zu rejected\n", s.modules, s.filled,
                s.modules - s.filled);
    if (!s.reasons.empty()) {
        std::printf("  rejected:");
        const char* sep = " ";
        for (const auto& [reason, n] : s.reasons) {
            std::printf("%s%zu %s", sep, n, reason.c_str());
            sep = ", ";
        }
        std::printf("\n");
    }
    if (!s.pages.empty()) {
        std::printf("  pages:   ");
        const char* sep = " ";
        for (const auto& [page, n] : s.pages) {
            std::printf("%s%zu on page %d", sep, n, page);
            sep = ", ";
        }
        std::printf("\n");
    }
    std::printf("  %-10s %7s %10s %10s %10s %10s %10s\n", "unit", "count", "min", "median", "mean",
                "sd", "max");
    for (const char* name : {"unit_rg", "unit_bg", "unit_grgb"}) {
        const nlohmann::json& st = doc["unitRatios"][name];
        std::printf("  %-10s %7zu %10.6f %10.6f %10.6f %10.6f %10.6f\n", name + 5,
                    st["count"].get<std::size_t>(), st["min"].get<double>(),
                    st["median"].get<double>(), st["mean"].get<double>(), st["sd"].get<double>(),
                    st["max"].get<double>());
    }
    for (const auto& [g, n] : s.golden)
        std::printf("  golden R/G %s, B/G %s, Gr/Gb %s: %zu modules\n", g[0].c_str(), g[1].c_str(),
                    g[2].c_str(), n);
    std::printf("  identical images: %zu groups\n", identical.size());
    for (const auto& group : identical) {
        std::printf("   ");
        for (const std::string& name : group) std::printf(" %s", name.c_str());
        std::printf("\n");
    }
    if (tolerance) {
        std::printf("  outside %g of golden: %zu modules\n", *tolerance, s.outliers.size());
        for (const Summary::Outlier& o : s.outliers)
            std::printf("    %s  R/G %+.1f%%  B/G %+.1f%%  Gr/Gb %+.1f%%\n",
                        printable(o.file, 4096).c_str(), 100 * o.deviation[0], 100 * o.deviation[1],
                        100 * o.deviation[2]);
    }
    if (s.unreadable) std::printf("  unreadable files: %zu (their rows say why)\n", s.unreadable);
}

// ---- workers: processes, each loading the library afresh for every module

struct Worker {
    pid_t pid = -1;
    FILE* requests = nullptr;  // to the worker: "INDEX HEXPATH\n"
    FILE* results = nullptr;   // from the worker: one JSON line per module, in order
};

std::string from_hex(const std::string& hex) {
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return text;
}

[[noreturn]] void worker_main(int in, int out, const std::string& library,
                              const InputFormat& format) {
    (void)std::signal(SIGINT, SIG_DFL);
    (void)std::signal(SIGTERM, SIG_DFL);
    FILE* requests = fdopen(in, "r");
    FILE* results = fdopen(out, "w");
    if (requests == nullptr || results == nullptr) _exit(3);
    host_harness::LogCapture capture;
    char* line = nullptr;
    std::size_t capacity = 0;
    // "INDEX HEXPATH" a module, " end" after the last of a batch, or "end" alone: the batch's
    // results go back in one write then.
    while (getline(&line, &capacity, requests) > 0) {
        std::string request(line);
        while (!request.empty() && request.back() == '\n') request.pop_back();
        if (request == "end") {
            (void)std::fflush(results);
            continue;
        }
        const bool end = request.size() > 4 && request.compare(request.size() - 4, 4, " end") == 0;
        if (end) request.resize(request.size() - 4);
        const std::size_t space = request.find(' ');
        if (space == std::string::npos) break;
        const Row row = judge(from_hex(request.substr(space + 1)), library, format, capture);
        (void)std::fprintf(results, "%s\n", row_to_wire(row).c_str());
        if (end) (void)std::fflush(results);
    }
    std::free(line);
    (void)std::fflush(results);
    _exit(0);
}

bool start_workers(unsigned jobs, const std::string& library, const InputFormat& format,
                   std::vector<Worker>& workers, std::string& error) {
    for (unsigned w = 0; w < jobs; ++w) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            error = std::string("cannot start a worker: ") + std::strerror(errno);
            return false;
        }
        (void)std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            error = std::string("cannot start a worker: ") + std::strerror(errno);
            return false;
        }
        if (pid == 0) {
            for (const Worker& other : workers) {
                (void)std::fclose(other.requests);
                (void)std::fclose(other.results);
            }
            close(down[1]);
            close(up[0]);
            worker_main(down[0], up[1], library, format);
        }
        close(down[0]);
        close(up[1]);
        Worker worker;
        worker.pid = pid;
        worker.requests = fdopen(down[1], "w");
        worker.results = fdopen(up[0], "r");
        workers.push_back(worker);
    }
    return true;
}

void stop_workers(std::vector<Worker>& workers, bool kill_them) {
    for (Worker& w : workers) {
        if (w.requests != nullptr) (void)std::fclose(w.requests);
        w.requests = nullptr;
        if (kill_them) (void)kill(w.pid, SIGTERM);
    }
    for (Worker& w : workers) {
        if (w.results != nullptr) (void)std::fclose(w.results);
        int status = 0;
        (void)waitpid(w.pid, &status, 0);
    }
    workers.clear();
}

bool read_result(Worker& w, Row& row) {
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = getline(&line, &capacity, w.results);
    bool ok = n > 0;
    if (ok) {
        std::string text(line, static_cast<std::size_t>(n));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        ok = row_from_wire(text, row);
    }
    std::free(line);
    return ok;
}

// ---- the progress line, on a terminal only

class Progress {
  public:
    Progress() : on_(isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()) {}
    void tick(std::size_t done) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        (void)std::fprintf(stderr, "\r  judged %zu modules (%.0f a second)\x1b[K", done,
                           seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    }
    void done() {
        if (on_) (void)std::fprintf(stderr, "\r\x1b[K");
    }

  private:
    bool on_;
    std::chrono::steady_clock::time_point start_, last_{};
};

// ---- the picture, drawn by matplotlib through the script installed beside the tool

std::string plot_script_path() {
    const std::string lib = default_library_path();
    return lib.substr(0, lib.rfind('/') + 1) + "lot_plot.py";
}

bool draw(const Summary& s, const nlohmann::json& summary, const std::string& out,
          std::string& error) {
    const std::string script = plot_script_path();
    if (access(script.c_str(), R_OK) != 0) {
        error = "--plot: " + script + " is missing (it is installed beside the tool)";
        return false;
    }
    char dataPath[] = "/tmp/s5k4h7-otp-plot.XXXXXX";
    const int fd = mkstemp(dataPath);
    if (fd < 0) {
        error = std::string("--plot: ") + std::strerror(errno);
        return false;
    }
    nlohmann::json data = summary;
    data["points"] = nlohmann::json::array();
    for (std::size_t i = 0; i < s.isOutlier.size(); ++i)
        data["points"].push_back({s.unit[0][i], s.unit[1][i], s.isOutlier[i] ? 1 : 0});
    data["unit"] = {s.unit[0], s.unit[1], s.unit[2]};
    const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    (void)close(fd);
    if (!wrote) {
        (void)unlink(dataPath);
        error = std::string("--plot: ") + std::strerror(errno);
        return false;
    }
    // The python3 on PATH first; where it has no matplotlib (exit 3: a virtual environment, a
    // pyenv), the system's own, which Debian's python3-matplotlib serves.
    int status = 0;
    pid_t pid = -1;
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        (void)std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            execlp(python, python, script.c_str(), dataPath, out.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) (void)waitpid(pid, &status, 0);
        const bool tryNext = pid > 0 && WIFEXITED(status) &&
                             (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127);
        if (!tryNext) break;
    }
    (void)unlink(dataPath);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "--plot: drawing " + printable(out, 200) +
                " failed (python3 with matplotlib is needed: Debian's python3-matplotlib)";
        return false;
    }
    return true;
}

int run_lot(const LotOptions& o) {
    std::string library, error;
    if (!library_to_load(o.library, o.libraryGiven, library, error)) return fail(error);
    if (!load_plugin(library, error)) return fail(error);  // once, to name a broken one
    if (o.tolerance && !(*o.tolerance >= 0 && *o.tolerance < 100))
        return fail("--tolerance: a fraction such as 0.05 is expected");
    if (!o.plot.empty()) {
        const std::string ext = o.plot.size() > 4 ? o.plot.substr(o.plot.size() - 4) : "";
        if (ext != ".png" && ext != ".svg")
            return fail("--plot: '" + printable(o.plot) + "' must end in .png or .svg");
    }
    if (std::count(o.paths.begin(), o.paths.end(), "-") > 1)
        return fail("standard input ('-') can be read only once");
    if (o.csv == "-" && o.jsonl == "-")
        return fail("only one of --csv and --jsonl can be standard output");

    OutputFile csv, jsonl;
    if (!o.csv.empty() && !csv.open(o.csv, error)) return fail(error);
    if (!o.jsonl.empty() && !jsonl.open(o.jsonl, error)) return fail(error);
    const bool summaryOnStdout = o.csv != "-" && o.jsonl != "-";
    if (csv.get() != nullptr) {
        for (std::size_t i = 0; i < sizeof kColumns / sizeof kColumns[0]; ++i)
            (void)std::fprintf(csv.get(), "%s%s", i ? "," : "", kColumns[i]);
        (void)std::fprintf(csv.get(), "\n");
    }

    struct sigaction action {};
    action.sa_handler = note_interrupt;
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);

    Summary summary;
    summary.names = std::tmpfile();
    Progress progress;
    const auto emit = [&](Row& row) {
        const std::vector<std::string> fields = row_fields(row);
        if (csv.get() != nullptr) {
            for (std::size_t i = 0; i < fields.size(); ++i)
                (void)std::fprintf(csv.get(), "%s%s", i ? "," : "", csv_field(fields[i]).c_str());
            (void)std::fprintf(csv.get(), "\n");
        }
        if (jsonl.get() != nullptr) {
            nlohmann::json j = nlohmann::json::object();
            for (std::size_t i = 1; i < fields.size(); ++i) j[kColumns[i]] = fields[i];
            add_file_name(j, row.file);
            (void)std::fprintf(
                    jsonl.get(), "%s\n",
                    j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        }
        add_to_summary(summary, row, o.tolerance);
        progress.tick(summary.modules);
    };

    const unsigned jobs = o.jobs;
    std::vector<Worker> workers;
    host_harness::LogCapture* capture = nullptr;
    std::unique_ptr<host_harness::LogCapture> ownCapture;
    if (jobs == 1) {
        ownCapture = std::make_unique<host_harness::LogCapture>();
        capture = ownCapture.get();
    } else if (!start_workers(jobs, library, o.format, workers, error)) {
        stop_workers(workers, true);
        return fail(error);
    }
    // Modules go out in batches, batch b to worker b % jobs, and results are read back in the
    // walk's order, so rows come out in that order whatever the number of workers. Two batches
    // a worker in flight keep every worker busy; a batch is one write each way, and neither
    // side can block on a full pipe (a batch is a few kilobytes).
    constexpr std::size_t kBatch = 16;
    const std::size_t capacity = 2 * kBatch * std::max(1u, jobs);
    std::vector<std::string> pending(capacity);  // names sent and not yet read back
    std::size_t sent = 0, received = 0;
    bool broken = false;
    const auto worker_of = [&](std::size_t module) -> Worker& {
        return workers[(module / kBatch) % workers.size()];
    };
    const auto receive_one = [&] {
        Row row;
        if (!read_result(worker_of(received), row)) {
            broken = true;
            return;
        }
        row.file = pending[received % capacity];
        ++received;
        emit(row);
    };
    const auto each = [&](const std::string& path) {
        if (g_interrupted || broken) return;
        if (jobs == 1) {
            Row row = judge(path, library, o.format, *capture);
            row.file = path;
            emit(row);
            return;
        }
        if (sent - received == capacity) receive_one();
        if (broken) return;
        pending[sent % capacity] = path;
        Worker& w = worker_of(sent);
        const bool lastOfBatch = sent % kBatch == kBatch - 1;
        (void)std::fprintf(w.requests, "%zu %s%s\n", sent, hex_of(path).c_str(),
                           lastOfBatch ? " end" : "");
        if (lastOfBatch) (void)std::fflush(w.requests);
        ++sent;
    };
    for (const std::string& path : o.paths) walk(path, each);
    if (!workers.empty() && sent % kBatch != 0) {  // the last batch is short: send it off
        Worker& w = worker_of(sent - 1);
        (void)std::fprintf(w.requests, "end\n");
        (void)std::fflush(w.requests);
    }
    while (!workers.empty() && received < sent && !g_interrupted && !broken) receive_one();
    stop_workers(workers, g_interrupted || broken);
    progress.done();

    if (g_interrupted) {
        csv.discard();
        jsonl.discard();
        return fail("interrupted: no output file was written");
    }
    if (broken) {
        csv.discard();
        jsonl.discard();
        return fail("a worker stopped before the lot was judged; no output file was written");
    }
    if (!csv.commit(error) || !jsonl.commit(error)) return fail(error);

    std::vector<std::vector<std::string>> identical;
    nlohmann::json doc = summary_json(summary, o.tolerance, identical);
    if (summary.names != nullptr) (void)std::fclose(summary.names);
    summary.names = nullptr;
    if (!o.plot.empty() && !draw(summary, doc, o.plot, error)) return fail(error);
    if (summaryOnStdout) {
        if (o.json) {
            doc["library"] = library;
            std::printf("%s\n", json_text(doc).c_str());
        } else {
            print_summary_text(summary, o.tolerance, doc, identical);
        }
    }
    if (summary.unreadable > 0)
        return fail(std::to_string(summary.unreadable) +
                    " file(s) could not be read or were not images; their rows say why");
    return kExitOk;
}

}  // namespace

void add_lot_command(CLI::App& app, int* status) {
    auto o = std::make_shared<LotOptions>();
    CLI::App* c = app.add_subcommand(
            "lot",
            "Judge a whole lot of modules as freshly started phones would (a fresh load of the "
            "library for every module), write a row per module and summarise the lot");
    c->add_option("PATH", o->paths,
                  "An image file, a folder (walked recursively, in name order), or '-' for a "
                  "list of paths on stdin")
            ->required();
    c->add_option("--csv", o->csv, "Write a row per module to FILE as CSV ('-': stdout)");
    c->add_option("--jsonl", o->jsonl,
                  "Write a row per module to FILE as JSON lines ('-': stdout)");
    c->add_flag("--json", o->json, "Print the summary as a JSON document");
    c->add_option_function<double>(
            "--tolerance", [o](double t) { o->tolerance = t; },
            "List the modules whose unit ratio strays from its golden ratio by more than T "
            "(a fraction, e.g. 0.05)");
    c->add_option("--plot", o->plot,
                  "Draw the lot's picture to FILE.png or FILE.svg (needs python3-matplotlib)");
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    o->jobs = cores > 0 ? static_cast<unsigned>(cores) : 1u;
    c->add_option("--jobs", o->jobs, "Worker processes (default: the cores there are)")
            ->check(CLI::Range(1u, 1024u));
    CLI::Option* lib =
            c->add_option("--lib", o->library,
                          "The shared object to load (default: the one beside this program)");
    add_format_option(*c, &o->format);
    c->footer(std::string(
            "Exit status: 0 when every file was read and judged (a rejected module is a result);\n"
            "2 for a usage error, and at the end of a lot in which a file could not be read.\n"));
    c->callback([o, status, lib] {
        o->libraryGiven = lib->count() > 0;
        *status = run_lot(*o);
    });
}

}  // namespace otp_tool
