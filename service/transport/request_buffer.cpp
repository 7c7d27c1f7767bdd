#include "service/transport/request_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

protocol::Buffer& RequestBuffer::hold() {
    if (whole_ != nullptr) return *whole_;
    auto made = std::make_unique<protocol::Buffer>();  // zeros, as a fresh session's buffer
    if (extent_ > 0) std::memcpy(made->data(), kept_.get(), extent_);
    whole_ = std::move(made);
    kept_.reset();
    return *whole_;
}

void RequestBuffer::written(std::size_t n) {
    extent_ = std::max(extent_, std::min(n, protocol::buffer_size));
}

void RequestBuffer::release() noexcept {
    if (whole_ == nullptr) return;
    if (extent_ > 0) {
        std::unique_ptr<char[]> kept(new (std::nothrow) char[extent_]);
        if (kept == nullptr) return;
        std::memcpy(kept.get(), whole_->data(), extent_);
        kept_ = std::move(kept);
    }
    whole_.reset();
}
