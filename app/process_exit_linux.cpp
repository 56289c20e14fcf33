/*
 * Ends the process with the given status.
 */
#include <cstdlib>

#include "voxmere/desktop_shell.hpp"

namespace voxmere::tray {

// quick_exit skips static destructors and atexit handlers, which threads still running could trip
// over.
void end_process(int status) noexcept { std::quick_exit(status); }

}  // namespace voxmere::tray
