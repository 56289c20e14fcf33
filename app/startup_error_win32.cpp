// A GUI program has no console: a failed start is shown in a message box.
#include <windows.h>

#include "voxmere/desktop_shell.hpp"
#include "voxmere/text.hpp"

namespace voxmere::tray {

namespace {

// MessageBoxW fails at once (returns 0) while the session's desktop is not up yet, as for a
// program started at login before the shell (seen once under Wine in a new prefix); the message is
// the only word the user gets of a failed start, so it is tried again for a few seconds.
void show_box(const wchar_t* text) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (MessageBoxW(nullptr, text, L"Voxmere hiba", MB_OK | MB_ICONERROR | MB_SETFOREGROUND) !=
            0)
            return;
        Sleep(500);
    }
}

}  // namespace

void show_startup_error(const std::string& message) noexcept {
    try {
        const std::u16string text = utf32_to_utf16(utf8_to_utf32_lenient(message));
        show_box(reinterpret_cast<const wchar_t*>(text.c_str()));
    } catch (...) {
        show_box(L"Voxmere could not start.");
    }
}

}  // namespace voxmere::tray
