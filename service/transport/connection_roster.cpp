#include "service/transport/connection_roster.h"

#include <utility>

void ConnectionRoster::Membership::join(ConnectionRoster& roster, std::function<void()> close) {
    leave();
    close_ = std::move(close);
    place_ = roster.members_.insert(roster.members_.end(), this);
    roster_ = &roster;
}

void ConnectionRoster::Membership::leave() noexcept {
    if (roster_ == nullptr) return;
    roster_->members_.erase(place_);
    roster_ = nullptr;
}

ConnectionRoster::~ConnectionRoster() {
    for (Membership* member : members_) member->roster_ = nullptr;
}

std::size_t ConnectionRoster::close_oldest(std::size_t count) {
    std::size_t closed = 0;
    while (closed < count && !members_.empty()) {
        Membership* oldest = members_.front();
        oldest->leave();
        // Taken first: the close may destroy the member (and its function) as it goes.
        std::function<void()> close = std::move(oldest->close_);
        if (close) close();
        ++closed;
    }
    return closed;
}
