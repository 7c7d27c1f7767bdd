// The session's buffer between requests: what a request finds there must be what a buffer
// held for the whole connection would hold, while an idle session keeps only the bytes
// written so far.
#include "service/transport/request_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Writes `bytes` at the start of the held buffer, as a read or a reply does.
void write(RequestBuffer& buffer, std::string_view bytes) {
    std::memcpy(buffer.hold().data(), bytes.data(), bytes.size());
    buffer.written(bytes.size());
}

std::string whole(RequestBuffer& buffer) {
    return std::string(buffer.hold().data(), buffer.hold().size());
}

}  // namespace

TEST(RequestBuffer, KeepsWhatEarlierRequestsAndRepliesLeftAcrossIdleTimes) {
    // Each step writes its bytes and then lets the buffer go, as between two requests.
    const std::vector<std::string> steps = {
        "3004Demo003pc1009192.0.2.700016\n",  // an opening request
        "o00016\n",                           // its reply
        "4",                                  // a sign-in
        "o\n",                                // its reply
        std::string("5\0\0x", 4),             // a keep-alive with zero bytes inside
    };
    std::string expected(protocol::buffer_size, '\0');
    RequestBuffer buffer;
    EXPECT_EQ(whole(buffer), expected) << "a fresh buffer is all zeros";
    buffer.release();
    for (const std::string& step : steps) {
        write(buffer, step);
        expected.replace(0, step.size(), step);
        buffer.release();
        EXPECT_FALSE(buffer.held());
        EXPECT_EQ(buffer.extent(), 32u) << "the opening request reached furthest";
        EXPECT_EQ(whole(buffer), expected) << "after " << step.size() << " bytes";
        buffer.release();
    }
}

TEST(RequestBuffer, AFullBufferIsKeptWholeAndNothingReachesBeyondIt) {
    RequestBuffer buffer;
    const std::string full(protocol::buffer_size, 'a');
    write(buffer, full);
    buffer.written(protocol::buffer_size + 10);
    buffer.release();
    EXPECT_EQ(buffer.extent(), protocol::buffer_size);
    EXPECT_EQ(whole(buffer), full);
}
