// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's row outputs: the CSV, the JSON lines and the rows kept for the comparison with earlier
// lots, each row written to all of them as it comes, put in place together or not at all.

#ifndef S5K4H7_OTP_LOT_LOT_OUTPUTS_H
#define S5K4H7_OTP_LOT_LOT_OUTPUTS_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "lot/lot_row.h"
#include "output.h"

namespace s5k4h7_otp {

// Rows written as they come, in large writes: the main process does no formatting per row,
// only the join with `same_as`.
class RowSink {
  public:
    explicit RowSink(OutputFile& file) : file_(file) {}
    bool on() const { return file_.get() != nullptr; }
    std::string& buffer() { return buffer_; }
    bool flush_if_full(std::string& error) { return buffer_.size() < (1u << 16) || flush(error); }
    bool flush(std::string& error) {
        if (!on() || buffer_.empty()) return file_.check(error);
        (void)std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get());
        written_ += buffer_.size();
        buffer_.clear();
        if (written_ - sentToDisk_ >= kWriteback) {
            file_.start_writeback();
            sentToDisk_ = written_;
        }
        return file_.check(error);
    }

  private:
    static constexpr std::size_t kWriteback = std::size_t{1} << 20;
    OutputFile& file_;
    std::string buffer_;
    std::size_t written_ = 0, sentToDisk_ = 0;
};

// The rows' files and their buffers, and the rows as JSON lines for the comparison with
// earlier lots whatever the outputs are; each row goes to all of them as it comes.
class RowOutputs {
  public:
    // `csv`, `jsonl`: the paths ("" for none); `compared`: keep the rows for --against.
    bool open(const std::string& csv, const std::string& jsonl, bool compared, std::string& error) {
        if (!csv.empty() && !csvFile_.open(csv, error)) return false;
        if (!jsonl.empty() && !jsonlFile_.open(jsonl, error)) return false;
        if (csv_.on()) csv_.buffer() = csv_header();
        if (!compared) return true;
        rowsFd_ = scratch_file();
        if (rowsFd_ < 0)
            error = std::string("--against: a scratch file in TMPDIR: ") + std::strerror(errno);
        return rowsFd_ >= 0;
    }
    ~RowOutputs() {
        if (rowsFd_ >= 0) (void)close(rowsFd_);
    }
    // False when a write failed: the run stops when it happens, not after every module.
    bool add(const RowText& text, const std::string& sameAs, const std::string& seenIn = "") {
        if (csv_.on()) append_csv(csv_.buffer(), text, sameAs, seenIn);
        if (jsonl_.on()) append_jsonl(jsonl_.buffer(), text, sameAs, seenIn);
        if (rowsFd_ >= 0) {
            append_jsonl(rows_, text, sameAs, seenIn);
            if (rows_.size() >= (1u << 16) && !flush_rows()) return false;
        }
        return csv_.flush_if_full(error_) && jsonl_.flush_if_full(error_);
    }
    bool flush() { return csv_.flush(error_) && jsonl_.flush(error_) && flush_rows(); }
    int rows_fd() const { return rowsFd_; }
    const std::string& error() const { return error_; }
    void discard() {
        csvFile_.discard();
        jsonlFile_.discard();
    }
    bool commit(std::string& error) { return csvFile_.commit(error) && jsonlFile_.commit(error); }

  private:
    bool flush_rows() {
        if (rowsFd_ < 0 || write_all(rowsFd_, rows_.data(), rows_.size())) {
            rows_.clear();
            return true;
        }
        if (error_.empty()) error_ = std::string("--against: ") + std::strerror(errno);
        return false;
    }
    OutputFile csvFile_, jsonlFile_;
    RowSink csv_{csvFile_}, jsonl_{jsonlFile_};
    int rowsFd_ = -1;
    std::string rows_, error_;
};

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_OUTPUTS_H
