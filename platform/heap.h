#pragma once
// The process heap's free memory given back to the system (what Windows' HeapCompact does for
// a heap): after many connections have come and gone, the memory they used stays with the
// process as free heap until it is returned.

#include <cstddef>

namespace platform {

// Returns the heap's free memory to the system where it can (the top of each arena and whole
// free pages inside it). Takes the heap's locks while it runs, about a millisecond per hundred
// MiB of free heap, so other threads' allocations wait that long. Never throws. Any thread.
void HeapCompact() noexcept;

}  // namespace platform
