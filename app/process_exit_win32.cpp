/*
 * Ends the process with the given status.
 */
#include <windows.h>

#include "voxmere/desktop_shell.hpp"

namespace voxmere::tray {

// ExitProcess stops the other threads wherever they are, without unwinding their stacks.
void end_process(int status) noexcept { ExitProcess(static_cast<UINT>(status)); }

}  // namespace voxmere::tray
