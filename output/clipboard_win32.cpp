// The Win32 clipboard, in CF_UNICODETEXT only, through movable global memory blocks. The
// clipboard is opened with no owner window and only for one read or one write. A text kept out
// of the clipboard history carries three more formats, the markers that Windows' clipboard
// history and cloud clipboard honour.
#include <windows.h>

#include <array>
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

// The formats that keep a text out of the clipboard history and the cloud clipboard, each with
// a DWORD 0: the first is honoured whatever its data, the other two mean "no" by their 0.
constexpr std::array<const wchar_t*, 3> HISTORY_MARKERS = {
    L"ExcludeClipboardContentFromMonitorProcessing",
    L"CanIncludeInClipboardHistory",
    L"CanUploadToCloudClipboard",
};

struct Marker {
    UINT format = 0;
    HGLOBAL block = nullptr;
};

// Made before the clipboard is opened, so that it stays open only for the calls that need it.
// A marker that cannot be made is left out: the text matters more than its history.
std::array<Marker, 3> make_history_markers() {
    std::array<Marker, 3> markers{};
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const UINT format = RegisterClipboardFormatW(HISTORY_MARKERS[i]);
        if (format == 0) continue;
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD));
        if (block == nullptr) continue;
        void* data = GlobalLock(block);
        if (data == nullptr) {
            GlobalFree(block);
            continue;
        }
        const DWORD zero = 0;
        std::memcpy(data, &zero, sizeof zero);
        GlobalUnlock(block);
        markers[i] = {format, block};
    }
    return markers;
}

void free_markers(std::array<Marker, 3>& markers) {
    for (Marker& m : markers) {
        if (m.block != nullptr) GlobalFree(m.block);
        m.block = nullptr;
    }
}

// Replaces the clipboard's whole content by units (and the markers, when excluded from the
// history). The blocks belong to us until SetClipboardData succeeds and are freed on every
// failure before that; each error code is read straight after the failing call.
void _set_clipboard_text(std::u16string_view units, ClipboardHistory history) {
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
    std::array<Marker, 3> markers{};
    if (history == ClipboardHistory::excluded) markers = make_history_markers();
    if (!OpenClipboard(nullptr)) {
        const int code = last_os_error();
        GlobalFree(block);
        free_markers(markers);
        throw OsError(code, "OpenClipboard");
    }
    EmptyClipboard();
    if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
        const int code = last_os_error();
        CloseClipboard();
        GlobalFree(block);
        free_markers(markers);
        throw OsError(code, "SetClipboardData");
    }
    // The history reads the clipboard only once it is closed, so the markers may follow the text.
    for (Marker& m : markers) {
        if (m.block != nullptr && SetClipboardData(m.format, m.block) != nullptr) m.block = nullptr;
    }
    CloseClipboard();
    free_markers(markers);
}

class Win32Clipboard final : public Clipboard {
  public:
    std::optional<std::u16string> get_text() override { return _get_clipboard_text(); }
    void set_text(std::u16string_view units, ClipboardHistory history) override {
        _set_clipboard_text(units, history);
    }
};

}  // namespace

Clipboard& system_clipboard() {
    static Win32Clipboard clipboard;
    return clipboard;
}

}  // namespace voxmere::output
