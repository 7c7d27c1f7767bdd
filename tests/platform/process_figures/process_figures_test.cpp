// The figures of this very process, checked against what the test does to it and against
// the system's own answers.

#include "platform/process_figures.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using platform::read_process_figures;

TEST(ProcessFigures, FollowWhatTheProcessDoes) {
    const auto before = read_process_figures();
    ASSERT_TRUE(before.has_value());

    // Three more descriptors, a touched 64 MiB and some processor time.
    std::vector<std::FILE*> files;
    for (int i = 0; i < 3; ++i) files.push_back(std::tmpfile());
    std::vector<char> memory(64u << 20, 1);
    volatile double sink = 0;
    const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < busy_until) sink = sink + 1;

    const auto after = read_process_figures();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->open_descriptors, before->open_descriptors + 3);
    EXPECT_GE(after->resident_memory_bytes, before->resident_memory_bytes + (60u << 20));
    EXPECT_GT(after->cpu_seconds, before->cpu_seconds);
    EXPECT_EQ(after->start_time_seconds, before->start_time_seconds);

    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(after->max_descriptors, limit.rlim_cur);
    // Started a moment ago: within the last hour, and not in the future (the boot time is
    // whole seconds, so allow one).
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(after->start_time_seconds, now + 1);
    EXPECT_GT(after->start_time_seconds, now - 3600);
    for (std::FILE* file : files) std::fclose(file);
    EXPECT_EQ(memory[12345], 1);
}

}  // namespace
