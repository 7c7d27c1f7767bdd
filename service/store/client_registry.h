#pragma once
// The client registry of the local ledger: the set of signed-in client addresses, in memory,
// compared byte for byte (no case folding, no trimming; the empty address is one like any
// other).
//
// Locking: one non-recursive mutex guards the set. Each operation takes and releases it by
// itself; none may be called with it held, and none calls another. A caller that chains
// operations (insert, then count) makes separate calls; only the I/O thread changes the set,
// so a count read there right after a change reflects it.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

enum class InsertResult { inserted, already_signed_in };

class ClientRegistry {
public:
    ClientRegistry() = default;
    ClientRegistry(const ClientRegistry&) = delete;
    ClientRegistry& operator=(const ClientRegistry&) = delete;

    // Adds a copy of `address`: `inserted`, or `already_signed_in` (nothing changes) when it
    // is in the set. Any thread.
    InsertResult insert_client(const std::string& address);
    // Removes `address`; whether it was in the set. Any thread.
    bool erase_client(const std::string& address);
    // The number of addresses in the set. Any thread.
    std::int32_t client_count();

private:
    std::mutex mutex_;
    std::set<std::string> clients_;  // guarded by mutex_
};
