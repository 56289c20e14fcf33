// What the Win32 tray facility shows of itself to its tests: the window class (to find the hidden
// window), the messages it answers, and counts of its Shell_NotifyIconW calls.
#pragma once

#include <string>

#include "voxmere/tray_icon.hpp"

namespace voxmere::tray::win32 {

inline constexpr wchar_t TRAY_WINDOW_CLASS[] = L"VoxmereTrayWindow";
// The notification message of the icon (WM_APP + 1): lParam is the mouse message.
inline constexpr unsigned TRAY_CALLBACK_MESSAGE = 0x8000 + 1;
// The icon's id under its window in Shell_NotifyIconW.
inline constexpr unsigned TRAY_ICON_ID = 1;
// Menu entry i (counting separators) has the command id TRAY_FIRST_COMMAND_ID + i.
inline constexpr unsigned TRAY_FIRST_COMMAND_ID = 100;
// Entry j of the submenu of entry i has TRAY_FIRST_SUBMENU_COMMAND_ID + i * TRAY_SUBMENU_SPAN + j;
// a submenu shows at most TRAY_SUBMENU_SPAN entries.
inline constexpr unsigned TRAY_FIRST_SUBMENU_COMMAND_ID = 1000;
inline constexpr unsigned TRAY_SUBMENU_SPAN = 100;

struct ShellCallCounts {
    int add = 0, modify = 0, remove = 0;  // successful calls by kind
    int failed = 0;
    std::string last_failure;
    // The icons of the latest successful calls that carried one: the tray icon's width and
    // pixels, and the balloon icon's width.
    int icon_size = 0;
    Image icon;
    int balloon_icon_size = 0;
};

// The counts since the process started; safe from any thread.
ShellCallCounts shell_call_counts();

}  // namespace voxmere::tray::win32
