#include "core/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brenvik {

void return_large_blocks_to_system() {
#if defined(__GLIBC__)
    // Setting the threshold also switches off its dynamic growth.
    constexpr int kLargeBlock = 256 * 1024;
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

}  // namespace brenvik
