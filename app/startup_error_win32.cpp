// A GUI program has no console: a failed start is shown in a message box.
#include <windows.h>

#include "voxmere/desktop_shell.hpp"
#include "voxmere/text.hpp"

namespace voxmere::tray {

void show_startup_error(const std::string& message) noexcept {
    try {
        const std::u16string text = utf32_to_utf16(utf8_to_utf32_lenient(message));
        MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()), L"Voxmere hiba",
                    MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    } catch (...) {
        MessageBoxW(nullptr, L"Voxmere could not start.", L"Voxmere hiba", MB_OK | MB_ICONERROR);
    }
}

}  // namespace voxmere::tray
