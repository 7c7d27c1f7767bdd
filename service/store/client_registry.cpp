#include "service/store/client_registry.h"

InsertResult ClientRegistry::insert_client(const std::string& address) {
    std::lock_guard lock(mutex_);
    return clients_.insert(address).second ? InsertResult::inserted
                                           : InsertResult::already_signed_in;
}

bool ClientRegistry::erase_client(const std::string& address) {
    std::lock_guard lock(mutex_);
    return clients_.erase(address) != 0;
}

std::int32_t ClientRegistry::client_count() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(clients_.size());
}
