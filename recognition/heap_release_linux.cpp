#include <malloc.h>

#include "heap_release.hpp"

namespace voxmere::recognition {

void _release_free_heap() noexcept {
#ifdef __GLIBC__
    // Trims every arena, and the free pages inside them, not only the top of the main heap.
    malloc_trim(0);
#endif
}

}  // namespace voxmere::recognition
