// Giving the heap's free memory back to the system: the one OS-specific step of the speech
// engine adapter.
#pragma once

namespace voxmere::recognition {

// Returns the free pages of the C library's heap to the operating system. The engine frees its
// working buffers after each window, but the heap keeps them; without this an idle program
// holds hundreds of MB more than its model. Takes milliseconds; call it between dictations.
void _release_free_heap() noexcept;

}  // namespace voxmere::recognition
