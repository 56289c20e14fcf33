// Two small desktop facilities of the application shell, one implementation per OS.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace voxmere::tray {

// Opens a folder in a file-manager window, or a file with the application associated with its
// type, as a double click would. The path travels as one argument (ShellExecuteW on Windows, an
// argument vector on Linux), never through a command line. On Windows a file whose type has no
// application (a .log on a fresh system) opens in Notepad. Throws on failure. (shell_open_*.cpp)
void open_path(const std::filesystem::path& path);

// The README the user has beside the program, which the short error texts point to: README.txt
// in the Windows package, README.md in a Linux checkout. (shell_open_*.cpp)
extern const std::string_view USER_README;

// Shows a failure of program start to the user: a message box on Windows; on Linux standard
// error and a "Voxmere hiba" desktop notification (when a session bus is there). Never throws.
// (startup_error_*.cpp)
void show_startup_error(const std::string& message) noexcept;

// Ends the process with status at once, running no destructors of static or thread-local
// objects (background threads may still use them): quick_exit on Linux, ExitProcess on Windows,
// where mingw-w64's msvcrt has no quick_exit. (process_exit_*.cpp)
[[noreturn]] void end_process(int status) noexcept;

// Start at login for the current user (autostart_*.cpp). On Windows the "Voxmere" value of
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, as the installer writes it: the quoted
// path of the program. On Linux an XDG autostart entry, $XDG_CONFIG_HOME/autostart/voxmere.desktop
// ($HOME/.config without it). program is the executable that the entry starts.
//
// Whether the entry is there, in effect (not switched off in the Task Manager, not Hidden) and
// starts program; an entry for another copy of Voxmere is not.
bool autostart_enabled(const std::filesystem::path& program);
// On: writes the entry for program, replacing one for another copy, and switches it on again
// where the system had it switched off. Off: removes it (nothing to remove is no failure).
// Throws OsError or Error.
void set_autostart(const std::filesystem::path& program, bool on);
// The running program's executable.
std::filesystem::path this_program();

}  // namespace voxmere::tray
