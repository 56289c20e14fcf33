/*
 * Gives the Windows versions of the system error helpers: the thread's last error code, and the
 * system's text for a code, trimmed and converted to UTF-8.
 */
#include <windows.h>

#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere {

std::string system_message(int code) {
    wchar_t* buf = nullptr;
    // No arguments are passed for inserts such as %1, so FORMAT_MESSAGE_IGNORE_INSERTS must stay.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::u16string text;
    if (n != 0 && buf != nullptr) text.assign(reinterpret_cast<const char16_t*>(buf), n);
    // FormatMessageW allocated the buffer, so LocalFree releases it, after the copy.
    if (buf != nullptr) LocalFree(buf);
    // System messages end with a line break; the description must stay on one line.
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' '))
        text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(static_cast<unsigned long>(code));
    return utf16_to_utf8(text);
}

int last_os_error() noexcept { return static_cast<int>(GetLastError()); }

}  // namespace voxmere
