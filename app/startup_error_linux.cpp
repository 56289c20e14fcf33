#include <cstdio>

#include "voxmere/desktop_shell.hpp"

namespace voxmere::tray {

void show_startup_error(const std::string& message) noexcept {
    std::fprintf(stderr, "Voxmere: %s\n", message.c_str());
    std::fflush(stderr);
}

}  // namespace voxmere::tray
