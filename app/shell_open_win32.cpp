// Opens a folder or a file the way a double click in Explorer would.
#include <windows.h>
// The other Win32 headers need what windows.h defines.
#include <shellapi.h>

#include <cstdint>

#include "voxmere/desktop_shell.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::tray {

void open_path(const std::filesystem::path& path) {
    // The path is the file argument itself, never part of a command line.
    const std::wstring file = path.wstring();
    const HINSTANCE result =
        ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW returns a value above 32 on success, an error code otherwise.
    const auto code = reinterpret_cast<std::intptr_t>(result);
    if (code <= 32) {
        const int err = last_os_error();
        throw OsError(err != 0 ? err : static_cast<int>(code), "ShellExecuteW");
    }
}

}  // namespace voxmere::tray
