#pragma once
// The message buffer of one session (protocol::Buffer, 1,024 bytes), held whole only while a
// request is handled.
//
// The protocol lets a request read what earlier requests and replies left in the buffer: a
// read or a reply overwrites the buffer from its start, and every byte behind keeps its
// earlier content. So between requests this keeps exactly the bytes written so far (from the
// start up to the furthest any read or reply reached, zeros included), in an allocation of that
// size, and hold() makes the whole buffer again from them, with zeros behind as a fresh
// buffer has. An idle session, which waits minutes for its next keep-alive, then holds a few
// dozen bytes instead of the whole buffer; what a request sees is the same byte for byte.
//
// Threads: one at a time (the session's I/O thread).

#include <cstddef>
#include <memory>

#include "service/protocol/protocol.h"

class RequestBuffer {
public:
    // The whole buffer: the one held, or one made now from the bytes kept (throws
    // std::bad_alloc when it cannot be made; the kept bytes stay).
    protocol::Buffer& hold();

    // Notes that bytes [0, n) of the held buffer were written (n at most the buffer's size),
    // so that release() keeps them.
    void written(std::size_t n);

    // Keeps the bytes written so far and gives the whole buffer back; nothing when none is
    // held. When the smaller copy cannot be made the whole buffer stays held.
    void release() noexcept;

    bool held() const { return whole_ != nullptr; }

    // The number of bytes kept between requests (the furthest any read or reply reached).
    std::size_t extent() const { return extent_; }

private:
    std::unique_ptr<protocol::Buffer> whole_;
    std::unique_ptr<char[]> kept_;  // extent_ bytes, while no buffer is held
    std::size_t extent_ = 0;
};
