// Internal to the tray facilities: the set-up thread that run() starts once the icon exists.
#pragma once

#include <functional>

#include "voxmere/tray_icon.hpp"

namespace voxmere::tray {

// Calls setup(icon) once on a new thread of its own, which is not joined. What setup throws
// stays on that thread: the set-up function guards what it needs to, and the loop goes on.
// Throws std::system_error when no thread can be started.
void start_setup_thread(TrayIcon& icon, std::function<void(TrayIcon&)> setup);

}  // namespace voxmere::tray
