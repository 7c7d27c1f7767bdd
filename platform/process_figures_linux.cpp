#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_figures.h"

namespace platform {

namespace {

// The fields of /proc/self/stat after the command name (which may hold blanks and
// parentheses, so the text is cut at its last ')'): field 3 (state) is the first.
std::optional<std::vector<std::string>> stat_fields_from_state() {
    std::ifstream file("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(name_end + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                    std::istream_iterator<std::string>()};
    return fields;
}

// The boot time in seconds since the epoch ("btime" of /proc/stat); 0 when unknown.
double boot_time_seconds() {
    std::ifstream file("/proc/stat");
    std::string word;
    while (file >> word) {
        if (word == "btime") {
            double seconds = 0;
            file >> seconds;
            return seconds;
        }
    }
    return 0;
}

}  // namespace

std::optional<ProcessFigures> read_process_figures() {
    const auto fields = stat_fields_from_state();
    // Fields counted from 3: utime is field 14, stime 15, starttime 22, rss 24 (pages).
    constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3, kRss = 24 - 3;
    if (!fields || fields->size() <= kRss) return std::nullopt;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (ticks_per_second <= 0 || page_size <= 0) return std::nullopt;

    ProcessFigures figures;
    try {
        const double ticks = static_cast<double>(ticks_per_second);
        figures.cpu_seconds =
            static_cast<double>(std::stoull((*fields)[kUtime]) + std::stoull((*fields)[kStime])) /
            ticks;
        figures.start_time_seconds =
            boot_time_seconds() + static_cast<double>(std::stoull((*fields)[kStartTime])) / ticks;
        figures.resident_memory_bytes =
            std::stoull((*fields)[kRss]) * static_cast<std::uint64_t>(page_size);
    } catch (const std::logic_error&) {
        return std::nullopt;  // a field that is no number
    }
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++figures.open_descriptors;
    }
    // The iterator's own descriptor is among those it listed.
    if (figures.open_descriptors > 0) --figures.open_descriptors;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        figures.max_descriptors = static_cast<std::uint64_t>(limit.rlim_cur);
    }
    return figures;
}

}  // namespace platform
