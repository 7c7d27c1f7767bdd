#pragma once
// The files the report writers produce: buffered 8-bit output whose failures become
// ReportFileError, and the temporary file through which the XML report replaces its target.

#include <cstdio>
#include <filesystem>
#include <string>

namespace pellory {

// Creates or empties `target` and returns it open for binary writing (line ends are written
// by the caller as "\r\n"). Throws ReportFileError with strerror's text when it cannot.
std::FILE* OpenReportFile(const std::filesystem::path& target);

// Whether `file` is a regular file (not a pipe, a terminal or a device such as /dev/null).
bool IsRegularFile(std::FILE* file);

// Collects output in a buffer and hands it to the file in large pieces. Owns the file.
// Destruction writes what is buffered and closes the file without throwing, so that a writer
// interrupted by an exception leaves the lines it produced so far.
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
    // fails (a full disk shows here).
    void close();

private:
    static constexpr std::size_t kFlushSize = 1 << 16;
    void flush();

    std::FILE* file_;
    std::string buffer_;
};

// A temporary file in the folder of an existing regular file `target`, with the target's
// permissions, that replaces the target by renaming when commit() is called. Without commit() the
// destructor removes it and the target stays as it is. A target that is a symbolic link is replaced
// at the file the link points to. Throws ReportFileError when the file cannot be made.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::filesystem::path& target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The open temporary file. Ownership passes to the caller (a ReportSink), which must have
    // closed it before commit().
    std::FILE* release_file();

    // Renames the temporary file over the target. Throws ReportFileError.
    void commit();

private:
    std::filesystem::path target_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

}  // namespace pellory
