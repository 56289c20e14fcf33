// The Windows tray facility: Shell_NotifyIconW on a hidden top-level window whose message loop
// is the tray loop. (A message-only window would miss the "TaskbarCreated" broadcast that tells
// us Explorer restarted, and the power and session messages.) Everything that touches the icon
// runs on the loop's thread. Display updates from other threads are queued for it without
// waiting; only notify waits for its result. No exception leaves the window procedure.
//
// The icon is drawn at the size the shell shows it (the small icon size for the window's DPI,
// the large one for the balloon), again whenever the DPI changes or Explorer restarts, so that
// it is never a blurred scaling of a larger image.
#include <windows.h>
// The other Win32 headers need what windows.h defines.
#include <shellapi.h>
#include <wtsapi32.h>

#include <algorithm>
#include <chrono>

#include "tray_icon_win32.hpp"
#include "tray_setup_thread.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/task_queue.hpp"
#include "voxmere/text.hpp"
#include "voxmere/tray_icon.hpp"

namespace voxmere::tray {
namespace {

constexpr UINT WM_TRAY_STOP = WM_APP + 3;
constexpr UINT WM_TRAY_DRAIN = WM_APP + 4;  // the update queue has work
constexpr UINT kIconId = win32::TRAY_ICON_ID;
// Long enough for any notification; short enough that a loop blocked by its own action only
// delays the caller.
constexpr UINT kCallTimeoutMs = 5000;

std::wstring widen(std::string_view utf8) {
    const std::u16string u = utf32_to_utf16(utf8_to_utf32_lenient(utf8));
    return std::wstring(u.begin(), u.end());
}

// Copies at most capacity - 1 UTF-16 units and the terminator, never splitting a pair.
template <std::size_t N>
void copy_cut(wchar_t (&dst)[N], const std::wstring& src) {
    std::size_t n = std::min(src.size(), N - 1);
    if (n < src.size() && n > 0 && src[n - 1] >= 0xD800 && src[n - 1] <= 0xDBFF) --n;
    src.copy(dst, n);
    dst[n] = L'\0';
}

void check_image(const Image& img) {
    if (img.width <= 0 || img.height <= 0 ||
        img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
        throw Error(ErrorKind::tray, "the icon image has no pixels");
}

// The DPI functions of Windows 10 (1607 and later), looked up so that the program still starts
// where they are missing.
struct DpiFunctions {
    UINT(WINAPI* dpi_for_window)(HWND) = nullptr;
    int(WINAPI* metrics_for_dpi)(int, UINT) = nullptr;
};

const DpiFunctions& dpi_functions() {
    static const DpiFunctions functions = [] {
        DpiFunctions f;
        if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
            f.dpi_for_window = reinterpret_cast<decltype(f.dpi_for_window)>(
                reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
            f.metrics_for_dpi = reinterpret_cast<decltype(f.metrics_for_dpi)>(
                reinterpret_cast<void*>(GetProcAddress(user32, "GetSystemMetricsForDpi")));
        }
        return f;
    }();
    return functions;
}

UINT window_dpi(HWND hwnd) {
    if (const auto fn = dpi_functions().dpi_for_window) {
        if (const UINT dpi = fn(hwnd); dpi != 0) return dpi;
    }
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    if (HDC dc = GetDC(nullptr)) {
        dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
        ReleaseDC(nullptr, dc);
    }
    return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// A metric for the DPI; without GetSystemMetricsForDpi, the system's own (which is the DPI such
// a system runs the program at).
int metric_for_dpi(int index, UINT dpi) {
    if (const auto fn = dpi_functions().metrics_for_dpi) {
        if (const int value = fn(index, dpi); value > 0) return value;
    }
    return GetSystemMetrics(index);
}

HICON make_hicon(const Image& img) {
    check_image(img);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = img.width;
    bi.bmiHeader.biHeight = -img.height;  // top-down rows, as in Image
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP color = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (color == nullptr || bits == nullptr) throw_last_os_error("CreateDIBSection");
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        out[i + 0] = img.rgba[i + 2];
        out[i + 1] = img.rgba[i + 1];
        out[i + 2] = img.rgba[i + 0];
        out[i + 3] = img.rgba[i + 3];
    }
    // With a 32-bit colour bitmap the alpha channel decides; the mask only has to exist.
    const std::vector<std::uint8_t> mask_bits(((img.width + 15) / 16) * 2 * img.height, 0);
    HBITMAP mask = CreateBitmap(img.width, img.height, 1, 1, mask_bits.data());
    if (mask == nullptr) {
        const int err = last_os_error();
        DeleteObject(color);
        throw OsError(err, "CreateBitmap");
    }
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = color;
    HICON icon = CreateIconIndirect(&info);
    const int err = last_os_error();
    DeleteObject(mask);
    DeleteObject(color);
    if (icon == nullptr) throw OsError(err, "CreateIconIndirect");
    return icon;
}

class Win32TrayIcon final : public TrayIcon {
  public:
    Win32TrayIcon(std::string name, const Image& image, std::string title,
                  std::vector<MenuItem> menu)
        : image_(image),
          title_(widen(title)),
          menu_(std::move(menu)),
          owner_(GetCurrentThreadId()),
          // One wake-up message covers everything queued until the loop drains, so the posted
          // message quota never fills up with updates. Should the post fail all the same, the
          // entry stays queued and goes with the next wake-up (a waiting call gives up in time).
          queue_([this] { return PostMessageW(hwnd_, WM_TRAY_DRAIN, 0, 0) != 0; }) {
        check_image(image);
        register_class();
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        hwnd_ = CreateWindowExW(0, win32::TRAY_WINDOW_CLASS, widen(name).c_str(), WS_OVERLAPPED, 0,
                                0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
        if (hwnd_ == nullptr) throw_last_os_error("CreateWindowExW");
        try {
            dpi_ = window_dpi(hwnd_);
            draw_icons();
        } catch (...) {
            DestroyWindow(hwnd_);
            throw;
        }
        // An elevated process would otherwise not receive Explorer's broadcast.
        ChangeWindowMessageFilterEx(hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);
        // Unlocking the session may leave a system-wide keyboard hook dead; the owner of one
        // wants to know. Without the notification only resumes from sleep are told.
        session_registered_ = WTSRegisterSessionNotification(hwnd_, NOTIFY_FOR_THIS_SESSION) != 0;
    }

    ~Win32TrayIcon() override {
        if (IsWindow(hwnd_) && GetCurrentThreadId() == owner_) {
            remove_icon();
            DestroyWindow(hwnd_);
        }
        if (menu_handle_ != nullptr) DestroyMenu(menu_handle_);
        if (icon_ != nullptr) DestroyIcon(icon_);
        if (balloon_icon_ != nullptr) DestroyIcon(balloon_icon_);
    }

    void on_session_event(std::function<void(SessionEvent)> handler) override {
        session_handler_ = std::move(handler);
    }

    void run(std::function<void(TrayIcon&)> setup) override {
        if (GetCurrentThreadId() != owner_)
            throw Error(ErrorKind::tray,
                        "the tray loop must run on the thread that created the icon");
        build_menu();
        start_setup_thread(*this, std::move(setup));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // The display updates are queued for the loop without waiting: the keyboard hook's thread
    // reports states (and so sets the image and title) while quitting on the loop waits for
    // that thread to end, and waiting here would stall the two. The loop carries them out in
    // the order they were made, before any later notify. A failure there has no caller left to
    // tell and is dropped; the next update tries again.
    void set_visible(bool visible) override {
        post([this, visible] {
            // Wanted before it is done: an add that the shell refuses (the taskbar is not up yet
            // at logon) is made again when the taskbar announces itself.
            visible_ = visible;
            if (visible && !added_) add_icon();
            if (!visible && added_) remove_icon();
        });
    }

    void set_image(const Image& image) override {
        check_image(image);
        post([this, image] {
            image_ = image;
            draw_icons();
            show_icon("set the image");
        });
    }

    void set_title(const std::string& title) override {
        post([this, wide = widen(title)] {
            title_ = wide;
            if (added_) {
                NOTIFYICONDATAW nid = base_data();
                nid.uFlags = NIF_TIP;
                copy_cut(nid.szTip, title_);
                shell(NIM_MODIFY, nid, "set the title");
            }
        });
    }

    void update_menu() override {
        post([this] { build_menu(); });
    }

    // Waits for the loop, so that a refusal reaches the caller. Do not call it from a thread
    // that the loop may be waiting for (a menu action joining it): that costs the timeout.
    void notify(const std::string& title, const std::string& message) override {
        const std::wstring wide_title = widen(title), wide_message = widen(message);
        call([&] {
            if (!added_) throw Error(ErrorKind::tray, "the tray icon is not shown");
            NOTIFYICONDATAW nid = base_data();
            nid.uFlags = NIF_INFO;
            copy_cut(nid.szInfoTitle, wide_title);
            copy_cut(nid.szInfo, wide_message);
            // The state image, drawn at the large icon size that the balloon shows.
            nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
            nid.hBalloonIcon = balloon_icon_;
            shell(NIM_MODIFY, nid, "show a notification");
        });
    }

    void stop() override {
        queue_.stop();
        if (!PostMessageW(hwnd_, WM_TRAY_STOP, 0, 0)) throw_last_os_error("PostMessageW");
    }

  private:
    static void register_class() {
        static std::once_flag once;
        static int error = 0;
        std::call_once(once, [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &Win32TrayIcon::window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = win32::TRAY_WINDOW_CLASS;
            if (RegisterClassExW(&wc) == 0) error = last_os_error();
        });
        if (error != 0) throw OsError(error, "RegisterClassExW");
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr) {
            LRESULT result = 0;
            if (self->handle(hwnd, msg, wp, lp, result)) return result;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    bool handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) noexcept {
        result = 0;
        try {
            if (msg == WM_TRAY_DRAIN) {
                drain();
                return true;
            }
            if (msg == WM_TRAY_STOP) {
                // What was queued before stop() is carried out first (a hide, for instance).
                // After this the icon is gone: later updates are dropped, a notify refused.
                drain();
                removed_ = true;
                remove_icon();
                DestroyWindow(hwnd);
                return true;
            }
            if (msg == WM_DESTROY) {
                if (session_registered_) WTSUnRegisterSessionNotification(hwnd);
                session_registered_ = false;
                SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                PostQuitMessage(0);
                return true;
            }
            if (msg == WM_POWERBROADCAST) {
                // Sent once after every resume, whether or not the user is back yet.
                if (wp == PBT_APMRESUMEAUTOMATIC) tell_session(SessionEvent::resumed);
                result = TRUE;
                return true;
            }
            if (msg == WM_WTSSESSION_CHANGE) {
                if (wp == WTS_SESSION_UNLOCK) tell_session(SessionEvent::unlocked);
                return true;
            }
            if (msg == WM_DPICHANGED) {
                // The monitor's scaling changed: the shell now shows icons of another size.
                dpi_ = LOWORD(wp) != 0 ? LOWORD(wp) : window_dpi(hwnd);
                draw_icons();
                show_icon("redraw the image");
                return true;
            }
            if (msg == win32::TRAY_CALLBACK_MESSAGE) {
                const UINT mouse = LOWORD(lp);
                if (mouse == WM_RBUTTONUP || mouse == WM_CONTEXTMENU) show_menu();
                return true;
            }
            if (msg == WM_COMMAND && HIWORD(wp) == 0) {
                choose(LOWORD(wp));
                return true;
            }
            if (msg == taskbar_created_ && taskbar_created_ != 0) {
                // Explorer restarted and forgot our icon. The icon is removed first in case
                // the shell still knows it (a broadcast without a restart); after a real
                // restart that removal fails, as expected, and is ignored. The broadcast
                // also follows a change of the display scaling, so the icon is drawn again for
                // the DPI in force now.
                dpi_ = window_dpi(hwnd);
                draw_icons();
                if (visible_) {
                    NOTIFYICONDATAW nid = base_data();
                    Shell_NotifyIconW(NIM_DELETE, &nid);
                    added_ = false;
                    add_icon();
                }
                return true;
            }
        } catch (...) {
            // A failed display update from the loop itself has no caller to tell.
            return true;
        }
        return false;
    }

    // Runs fn on the loop's thread, after the updates queued before it, and passes its failure
    // back. Waits at most kCallTimeoutMs: a loop that is busy (a menu action waiting for this
    // very thread, say) costs the caller that long, never a deadlock.
    void call(std::function<void()> fn) {
        if (GetCurrentThreadId() == owner_) {
            drain();
            fn();
            return;
        }
        const auto result = queue_.call(
            [this, fn = std::move(fn)] {
                if (removed_) throw Error(ErrorKind::tray, "the tray icon has been removed");
                fn();
            },
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs));
        if (result == TaskQueue::CallResult::refused)
            throw Error(ErrorKind::tray, "the tray icon has been removed");
        if (result == TaskQueue::CallResult::gave_up)
            throw OsError(ERROR_TIMEOUT, "the tray loop did not answer in time");
    }

    // Queues a display update for the loop's thread; on that thread it runs at once, after
    // what is queued. Once the icon has been removed for good, queued updates are dropped.
    void post(std::function<void()> fn) {
        if (GetCurrentThreadId() == owner_) {
            drain();
            fn();
            return;
        }
        if (!queue_.post([this, fn = std::move(fn)] {
                if (!removed_) fn();
            }))
            throw Error(ErrorKind::tray, "the tray icon has been removed");
    }

    // Carries out the queue in order; on the loop's thread only. A message sent to the window
    // while a Shell_NotifyIconW call waits (a menu command, say) may come back here; the outer
    // drain then goes on with the queue, so the order stays.
    void drain() noexcept { queue_.run_pending(); }

    void tell_session(SessionEvent event) noexcept {
        if (!session_handler_) return;
        try {
            session_handler_(event);
        } catch (...) {
            // The handler's failure is its own; the loop goes on.
        }
    }

    // Draws the current image at the small and large icon sizes for the window's DPI. The old
    // icons stay until both new ones exist, so a failure leaves the shown icon as it was.
    void draw_icons() {
        // Square in every Windows there is; the smaller side keeps a drawing that fits.
        const int small =
            std::min(metric_for_dpi(SM_CXSMICON, dpi_), metric_for_dpi(SM_CYSMICON, dpi_));
        const int large =
            std::min(metric_for_dpi(SM_CXICON, dpi_), metric_for_dpi(SM_CYICON, dpi_));
        HICON next_small = make_hicon(image_at_size(image_, small));
        HICON next_large = nullptr;
        try {
            next_large = make_hicon(image_at_size(image_, large));
        } catch (...) {
            DestroyIcon(next_small);
            throw;
        }
        if (icon_ != nullptr) DestroyIcon(icon_);
        if (balloon_icon_ != nullptr) DestroyIcon(balloon_icon_);
        icon_ = next_small;
        balloon_icon_ = next_large;
    }

    void show_icon(const char* what) {
        if (!added_) return;
        NOTIFYICONDATAW nid = base_data();
        nid.uFlags = NIF_ICON;
        nid.hIcon = icon_;
        shell(NIM_MODIFY, nid, what);
    }

    NOTIFYICONDATAW base_data() const {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_;
        nid.uID = kIconId;
        return nid;
    }

    void shell(DWORD op, NOTIFYICONDATAW& nid, const char* what) {
        const BOOL ok = Shell_NotifyIconW(op, &nid);
        const int err = last_os_error();
        const std::string context = std::string("Shell_NotifyIconW could not ") + what;
        if (!ok) {
            if (err != 0) throw OsError(err, context);
            throw Error(ErrorKind::tray, context);
        }
    }

    void add_icon() {
        NOTIFYICONDATAW nid = base_data();
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = win32::TRAY_CALLBACK_MESSAGE;
        nid.hIcon = icon_;
        copy_cut(nid.szTip, title_);
        shell(NIM_ADD, nid, "add the icon");
        added_ = true;
    }

    void remove_icon() noexcept {
        if (!added_) return;
        added_ = false;
        NOTIFYICONDATAW nid = base_data();
        try {
            shell(NIM_DELETE, nid, "remove the icon");
        } catch (...) {
            // Nothing left to do: the icon goes with the process at the latest.
        }
    }

    static std::wstring menu_text(const MenuItem& item) {
        std::wstring text;
        for (wchar_t ch : widen(item.label())) {
            text += ch;
            if (ch == L'&') text += L'&';  // a literal ampersand, not a mnemonic
        }
        return text;
    }

    static UINT menu_flags(const MenuItem& item) {
        return MF_STRING | (item.is_enabled() ? MF_ENABLED : MF_GRAYED) |
               (item.is_checked() ? MF_CHECKED : MF_UNCHECKED);
    }

    // A submenu of the entries, with the command ids from first_id on; throws OsError.
    static HMENU build_submenu(const std::vector<MenuItem>& entries, UINT first_id) {
        HMENU sub = CreatePopupMenu();
        if (sub == nullptr) throw_last_os_error("CreatePopupMenu");
        for (std::size_t j = 0; j < entries.size(); ++j) {
            const MenuItem& e = entries[j];
            const BOOL ok =
                e.separator ? AppendMenuW(sub, MF_SEPARATOR, 0, nullptr)
                            : AppendMenuW(sub, menu_flags(e), first_id + j, menu_text(e).c_str());
            if (!ok) {
                const int err = last_os_error();
                DestroyMenu(sub);
                throw OsError(err, "AppendMenuW");
            }
        }
        return sub;
    }

    void build_menu() {
        // The open popup keeps the menu it was opened with (destroying it under the user would
        // break it); the next popup reads the texts afresh anyway.
        if (menu_open_) return;
        HMENU menu = CreatePopupMenu();
        if (menu == nullptr) throw_last_os_error("CreatePopupMenu");
        std::vector<std::vector<MenuItem>> submenus(menu_.size());
        for (std::size_t i = 0; i < menu_.size(); ++i) {
            const MenuItem& item = menu_[i];
            BOOL ok;
            if (item.separator) {
                ok = AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            } else if (item.has_submenu()) {
                submenus[i] = item.submenu();
                if (submenus[i].size() > win32::TRAY_SUBMENU_SPAN)
                    submenus[i].resize(win32::TRAY_SUBMENU_SPAN);
                HMENU sub = nullptr;
                try {
                    sub = build_submenu(submenus[i], win32::TRAY_FIRST_SUBMENU_COMMAND_ID +
                                                         i * win32::TRAY_SUBMENU_SPAN);
                } catch (...) {
                    DestroyMenu(menu);
                    throw;
                }
                // An empty submenu would open as nothing at all; the entry is greyed out then.
                const UINT enabled =
                    item.is_enabled() && !submenus[i].empty() ? MF_ENABLED : MF_GRAYED;
                ok = AppendMenuW(menu, MF_STRING | MF_POPUP | enabled,
                                 reinterpret_cast<UINT_PTR>(sub), menu_text(item).c_str());
                if (!ok) {
                    const int err = last_os_error();
                    DestroyMenu(sub);
                    DestroyMenu(menu);
                    throw OsError(err, "AppendMenuW");
                }
            } else {
                ok = AppendMenuW(menu, menu_flags(item), win32::TRAY_FIRST_COMMAND_ID + i,
                                 menu_text(item).c_str());
            }
            if (!ok) {
                const int err = last_os_error();
                DestroyMenu(menu);
                throw OsError(err, "AppendMenuW");
            }
        }
        // Destroying a menu destroys its submenus too.
        if (menu_handle_ != nullptr) DestroyMenu(menu_handle_);
        menu_handle_ = menu;
        submenus_ = std::move(submenus);
    }

    void show_menu() {
        build_menu();  // the computed texts are read afresh for every popup
        POINT pt{};
        GetCursorPos(&pt);
        // Without the foreground the menu would stay open after a click elsewhere.
        SetForegroundWindow(hwnd_);
        // The popup's own message loop carries out queued updates meanwhile (and may take a
        // second click on the icon, whose popup attempt must not end this one's protection).
        const bool outer = menu_open_;
        menu_open_ = true;
        TrackPopupMenu(menu_handle_, TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr);
        menu_open_ = outer;
        PostMessageW(hwnd_, WM_NULL, 0, 0);
    }

    void choose(unsigned id) {
        if (id < win32::TRAY_FIRST_COMMAND_ID) return;
        const MenuItem* chosen = nullptr;
        if (id >= win32::TRAY_FIRST_SUBMENU_COMMAND_ID) {
            // An entry of a submenu as the menu was last built, which is the one shown.
            const std::size_t n = id - win32::TRAY_FIRST_SUBMENU_COMMAND_ID;
            const std::size_t i = n / win32::TRAY_SUBMENU_SPAN, j = n % win32::TRAY_SUBMENU_SPAN;
            if (i >= submenus_.size() || j >= submenus_[i].size()) return;
            chosen = &submenus_[i][j];
        } else {
            const std::size_t i = id - win32::TRAY_FIRST_COMMAND_ID;
            if (i >= menu_.size() || menu_[i].has_submenu()) return;
            chosen = &menu_[i];
        }
        // A copy: the action may rebuild the menu, and with it the submenu entries.
        const MenuItem item = *chosen;
        if (item.separator || !item.is_enabled() || !item.action) return;
        try {
            item.action(*this, item);
        } catch (...) {
            // A failed menu action leaves the loop and the icon as they are.
        }
    }

    HWND hwnd_ = nullptr;
    Image image_;                   // the image last set, at its own size
    HICON icon_ = nullptr;          // image_ at the small icon size for dpi_
    HICON balloon_icon_ = nullptr;  // image_ at the large icon size for dpi_
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    HMENU menu_handle_ = nullptr;
    UINT taskbar_created_ = 0;
    bool session_registered_ = false;
    std::function<void(SessionEvent)> session_handler_;
    std::wstring title_;
    std::vector<MenuItem> menu_;
    // The submenu entries of each entry of menu_, as menu_handle_ shows them.
    std::vector<std::vector<MenuItem>> submenus_;
    const DWORD owner_;
    // Only the loop's thread touches these.
    bool visible_ = false;
    bool added_ = false;
    bool removed_ = false;    // the loop has removed the icon for good
    bool menu_open_ = false;  // TrackPopupMenu is showing menu_handle_
    // Display updates and calls from other threads, waiting for the loop.
    TaskQueue queue_;
};

}  // namespace

std::unique_ptr<TrayIcon> create_tray_icon(std::string name, Image image, std::string title,
                                           std::vector<MenuItem> menu) {
    return std::make_unique<Win32TrayIcon>(std::move(name), image, std::move(title),
                                           std::move(menu));
}
}  // namespace voxmere::tray
