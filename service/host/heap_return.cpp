#include "service/host/heap_return.h"

#include <algorithm>

bool HeapReturn::observe(std::uint64_t open_connections) {
    peak_ = std::max(peak_, open_connections);
    if (peak_ - open_connections < wave_) return false;
    peak_ = open_connections;
    return true;
}
