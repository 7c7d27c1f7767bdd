#include "reporttool/core/report_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "reporttool/core/report_writers.h"

namespace pellory {

namespace {

[[noreturn]] void throw_file_error(int error_number) {
    throw ReportFileError(std::strerror(error_number), error_number);
}

}  // namespace

std::FILE* OpenReportFile(const std::filesystem::path& target) {
    std::FILE* file = std::fopen(target.c_str(), "wb");
    if (file == nullptr) throw_file_error(errno);
    return file;
}

bool IsRegularFile(std::FILE* file) {
    struct stat status {};
    return ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

ReportSink::ReportSink(std::FILE* file) : file_(file) {
    buffer_.reserve(kFlushSize + 4096);
}

ReportSink::~ReportSink() {
    if (file_ == nullptr) return;
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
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

ReplacementFile::ReplacementFile(const std::filesystem::path& target) {
    std::error_code error;
    target_ = std::filesystem::canonical(target, error);
    if (error) throw_file_error(error.value());
    struct stat target_status {};
    if (::stat(target_.c_str(), &target_status) != 0) throw_file_error(errno);

    // Hidden, beside the target: a rename within one folder is atomic.
    temporary_ = (target_.parent_path() / ("." + target_.filename().string() + ".XXXXXX"));
    const int descriptor = ::mkstemp(temporary_.data());
    if (descriptor < 0) throw_file_error(errno);
    ::fchmod(descriptor, target_status.st_mode & 07777);
    file_ = ::fdopen(descriptor, "wb");
    if (file_ == nullptr) {
        const int error_number = errno;
        ::close(descriptor);
        ::unlink(temporary_.c_str());
        throw_file_error(error_number);
    }
}

ReplacementFile::~ReplacementFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_) ::unlink(temporary_.c_str());
}

std::FILE* ReplacementFile::release_file() {
    std::FILE* file = file_;
    file_ = nullptr;
    return file;
}

void ReplacementFile::commit() {
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) throw_file_error(errno);
    committed_ = true;
}

}  // namespace pellory
