// Until the desktop tray exists on Linux, creating the icon fails with a clear error, which ends
// program start with a message.
#include "voxmere/errors.hpp"
#include "voxmere/tray_icon.hpp"

namespace voxmere::tray {

std::unique_ptr<TrayIcon> create_tray_icon(std::string, Image, std::string, std::vector<MenuItem>) {
    throw Error("TrayError", "this build has no system tray support on Linux");
}

}  // namespace voxmere::tray
