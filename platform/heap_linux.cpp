#include <malloc.h>

#include "platform/heap.h"

namespace platform {

void HeapCompact() noexcept {
    // glibc: trims every arena and releases the free pages inside them with madvise.
    malloc_trim(0);
}

}  // namespace platform
