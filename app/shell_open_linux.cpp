// Opening files needs the desktop's opener; this build has none on Linux.
#include "voxmere/desktop_shell.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::tray {

void open_path(const std::filesystem::path&) {
    throw Error("ShellError", "this build cannot open files or folders on Linux");
}

}  // namespace voxmere::tray
