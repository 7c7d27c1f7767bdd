#include "reporttool/core/report_output.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/file_handles.h"
#include "reporttool/core/report_writers.h"

namespace pellory {

namespace {

[[noreturn]] void throw_file_error(int error_number) {
    throw ReportFileError(std::strerror(error_number), error_number);
}

// Whether `target` is the file `log` reads. A target that does not exist yet, or cannot be
// examined, is not the log: the log exists and is readable.
bool is_log_file(const LogSource& log, const std::filesystem::path& target) {
    const std::optional<std::filesystem::path> log_file = log.file();
    if (!log_file) return false;  // a database in memory, or a server's
    std::error_code error;
    return std::filesystem::equivalent(*log_file, target, error) && !error;
}

}  // namespace

std::FILE* OpenReportFile(const LogSource& log, const std::filesystem::path& target) {
    if (is_log_file(log, target)) {
        throw ReportTargetIsLogError(
            "The report cannot be written to " + target.string() +
            ": that file is the log database being read, and writing the report would destroy "
            "its events. Choose another file for the report.");
    }
    std::FILE* file = std::fopen(target.c_str(), "wb");
    if (file == nullptr) throw_file_error(errno);
    // ReportSink buffers; an unbuffered stream leaves nothing behind an emptied file.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

ReportSink::ReportSink(std::FILE* file) : file_(file) {
    buffer_.reserve(kFlushSize + 4096);
}

ReportSink::~ReportSink() {
    if (file_ == nullptr) return;
    if (platform::is_regular_file(file_)) platform::empty_file(file_);
    std::fclose(file_);
}

void ReportSink::flush() {
    if (buffer_.empty()) return;
    errno = 0;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
        throw_file_error(errno != 0 ? errno : EIO);
    }
    buffer_.clear();
}

void ReportSink::close() {
    flush();
    std::FILE* file = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) throw_file_error(errno != 0 ? errno : EIO);
}

}  // namespace pellory
