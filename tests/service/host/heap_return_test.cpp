// When the service gives freed heap memory back to the system: once the open connections have
// fallen a wave below their peak, and not again until they fall a wave below the next peak.

#include "service/host/heap_return.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(HeapReturn, ReturnsOnceAfterEachWaveHasGone) {
    struct Step {
        std::uint64_t open;
        bool returns;
    };
    const std::vector<Step> steps{
        {0, false},    {400, false}, {100, false},  // a quiet coming and going
        {1500, false}, {800, false},                // a wave, half gone
        {400, true},                                // 1,100 below the peak of 1,500
        {300, false},  {0, false},                  // the next peak starts from 400
        {1200, false}, {200, true},  {200, false},  // a second wave
    };
    HeapReturn heap_return(1000);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(heap_return.observe(steps[i].open), steps[i].returns) << "step " << i;
    }
}

}  // namespace
