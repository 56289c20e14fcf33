// What the Win32 tray facility shows of itself to its tests: the window class (to find the hidden
// window) and the messages it answers. The tests see its Shell_NotifyIconW calls at the Win32
// boundary itself.
#pragma once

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

}  // namespace voxmere::tray::win32
