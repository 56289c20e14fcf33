// The Win32 clipboard, in CF_UNICODETEXT only, through movable global memory blocks. The
// clipboard is opened with no owner window and only for one read or one write.
#include <windows.h>

#include <cstring>

#include "voxmere/text_injector.hpp"

namespace voxmere::output {
namespace {

static_assert(CF_UNICODETEXT == 13 && GMEM_MOVEABLE == 2);

// The clipboard's Unicode text up to the first NUL, or absent when the clipboard is busy or
// holds no such text. A block without a NUL (put there by another program) is read up to its
// end, never past it.
std::optional<std::u16string> _get_clipboard_text() {
    if (!OpenClipboard(nullptr)) return std::nullopt;
    struct Closer {
        ~Closer() { CloseClipboard(); }
    } closer;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    if (handle == nullptr) return std::nullopt;
    const void* data = GlobalLock(handle);
    if (data == nullptr) return std::nullopt;
    struct Unlocker {
        HANDLE h;
        ~Unlocker() { GlobalUnlock(h); }
    } unlocker{handle};
    const std::size_t units = GlobalSize(handle) / sizeof(char16_t);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        char16_t unit;
        std::memcpy(&unit, bytes + i * sizeof unit, sizeof unit);
        if (unit == u'\0') break;
        text.push_back(unit);
    }
    return text;
}

// Replaces the clipboard's whole content by units. The block belongs to us until
// SetClipboardData succeeds and is freed on every failure before that; each error code is read
// straight after the failing call.
void _set_clipboard_text(std::u16string_view units) {
    const SIZE_T size = (units.size() + 1) * sizeof(char16_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) throw_last_os_error("GlobalAlloc");
    void* data = GlobalLock(block);
    if (data == nullptr) {
        const int code = last_os_error();
        GlobalFree(block);
        throw OsError(code, "GlobalLock");
    }
    std::memcpy(data, units.data(), units.size() * sizeof(char16_t));
    std::memset(static_cast<unsigned char*>(data) + units.size() * sizeof(char16_t), 0,
                sizeof(char16_t));
    GlobalUnlock(block);
    if (!OpenClipboard(nullptr)) {
        const int code = last_os_error();
        GlobalFree(block);
        throw OsError(code, "OpenClipboard");
    }
    EmptyClipboard();
    if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
        const int code = last_os_error();
        CloseClipboard();
        GlobalFree(block);
        throw OsError(code, "SetClipboardData");
    }
    CloseClipboard();
}

class Win32Clipboard final : public Clipboard {
  public:
    std::optional<std::u16string> get_text() override { return _get_clipboard_text(); }
    void set_text(std::u16string_view units) override { _set_clipboard_text(units); }
};

}  // namespace

Clipboard& system_clipboard() {
    static Win32Clipboard clipboard;
    return clipboard;
}

}  // namespace voxmere::output
