#include <malloc.h>

#include "heap_release.hpp"

namespace voxmere::recognition {

void _release_free_heap() noexcept {
    // Large blocks go back to the system when they are freed; this gives back the rest.
    _heapmin();
}

}  // namespace voxmere::recognition
