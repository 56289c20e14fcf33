// Opens a folder or a file the way a double click in Explorer would.
#include <windows.h>
// The other Win32 headers need what windows.h defines.
#include <shellapi.h>

#include <cstdint>
#include <system_error>

#include "voxmere/desktop_shell.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::tray {

const std::string_view USER_README = "README.txt";

namespace {

// 0 on success, else the error code (the shell's own code when it set no last error).
int shell_execute(const wchar_t* file, const wchar_t* parameters) {
    const HINSTANCE result =
        ShellExecuteW(nullptr, nullptr, file, parameters, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW returns a value above 32 on success, an error code otherwise.
    const auto code = reinterpret_cast<std::intptr_t>(result);
    if (code > 32) return 0;
    const int err = last_os_error();
    return err != 0 ? err : static_cast<int>(code);
}

}  // namespace

void open_path(const std::filesystem::path& path) {
    // The path is the file argument itself, never part of a command line.
    const std::wstring file = path.wstring();
    SetLastError(0);
    const int err = shell_execute(file.c_str(), nullptr);
    if (err == 0) return;
    // A file type without an application (a fresh Windows knows no .log) fails with one of
    // several codes, Wine's being "bad EXE format": any existing file then goes to Notepad.
    // Its command line holds the quoted path, which cannot contain a quote itself.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        const std::wstring quoted = L"\"" + file + L"\"";
        SetLastError(0);
        if (shell_execute(L"notepad.exe", quoted.c_str()) == 0) return;
    }
    throw OsError(err, "ShellExecuteW");
}

}  // namespace voxmere::tray
