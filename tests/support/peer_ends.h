#pragma once
// Waiting in tests for the server to end a plain TCP connection, without hanging when it
// never does.

#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <chrono>

namespace test_support {

// Reads from `socket` until the peer ends the connection or `limit` passes. True when the
// peer ended it (end of stream or reset); false when data came or time ran out.
inline bool peer_ends(asio::ip::tcp::socket& socket,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    const timeval timeout{static_cast<time_t>(limit.count()), 0};
    if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) !=
        0) {
        return false;
    }
    char byte = 0;
    asio::error_code error;
    socket.read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
}

}  // namespace test_support
