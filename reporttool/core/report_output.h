#pragma once
// The files the report writers produce: the target opened for writing (never the log itself)
// and buffered 8-bit output whose failures become ReportFileError.

#include <cstdio>
#include <filesystem>
#include <string>

#include "reporttool/core/log_source.h"

namespace pellory {

// Refuses a `target` that is the file `log` reads (LogSource::file(); same device and inode,
// reached through any path, symbolic link or hard link) with ReportTargetIsLogError; otherwise
// creates or empties `target` and returns it open for unbuffered binary writing (line ends are
// written by the caller as "\r\n"; ReportSink does the buffering). Throws ReportFileError with
// strerror's text when it cannot open it. The caller owns the stream.
std::FILE* OpenReportFile(const LogSource& log, const std::filesystem::path& target);

// Collects output in a buffer and hands it to the file in large pieces. Owns the file.
// A sink that is destroyed without close() (the writer failed) empties a regular file again,
// so that no half report is left that looks like a whole one (a pipe or a device keeps what
// reached it); it never throws from there.
class ReportSink {
public:
    explicit ReportSink(std::FILE* file);
    ~ReportSink();
    ReportSink(const ReportSink&) = delete;
    ReportSink& operator=(const ReportSink&) = delete;

    // The buffer to append to; call flush_if_full() after each line.
    std::string& buffer() { return buffer_; }
    void flush_if_full() {
        if (buffer_.size() >= kFlushSize) flush();
    }

    // Writes everything and closes the file. Throws ReportFileError when writing or closing
    // fails (a full disk shows here); after a failed write the destructor treats the file as
    // after any other failure.
    void close();

private:
    static constexpr std::size_t kFlushSize = 1 << 16;
    void flush();

    std::FILE* file_;
    std::string buffer_;
};

}  // namespace pellory
