#include "service/store/backoff.h"

#include <algorithm>

Backoff::Backoff(Clock::duration first, Clock::duration longest)
    : first_(first), longest_(longest), pause_(first) {}

void Backoff::failed(Clock::time_point now) {
    failed(now, longest_);
}

void Backoff::failed(Clock::time_point now, Clock::duration longest) {
    retry_at_ = now + pause_;
    pause_ = std::min(pause_ * 2, longest);
}
