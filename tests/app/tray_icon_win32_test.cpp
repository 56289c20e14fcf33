// The Win32 tray facility against the real shell (Wine's): the icon is added, changed from
// another thread, notifies, rebuilds its menu on the loop's thread, survives a "TaskbarCreated"
// broadcast, shows its popup and is removed on stop; every Shell_NotifyIconW call succeeds.
// Display updates from other threads are queued; the tests see them done after a later call
// that waits (notify) or after the loop has ended. The icon is drawn at the size of each DPI,
// and the power and session messages renew a real keyboard hook.
#include <windows.h>
// The other Win32 headers need what windows.h defines.
#include <gtest/gtest.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "tray_icon_win32.hpp"
#include "tray_internal.hpp"
#include "voxmere/desktop_shell.hpp"
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/hotkey_manager.hpp"
#include "voxmere/tray_icon.hpp"
#include "voxmere/voxmere_tray.hpp"

using namespace voxmere::tray;
namespace w = voxmere::tray::win32;

namespace {

// Every Shell_NotifyIconW call of this program, seen at the Win32 boundary: the executable's
// import of the function is pointed at a recorder that calls the real one and notes the result
// and the icons it carried.
struct ShellCalls {
    int add = 0, modify = 0, remove = 0;  // successful calls by kind
    int failed = 0;
    std::string last_failure;
    // The icons of the latest successful calls that carried one: the tray icon's width and
    // pixels, and the balloon icon's width.
    int icon_size = 0;
    Image icon;
    int balloon_icon_size = 0;
};

std::mutex g_shell_mutex;
ShellCalls g_shell_calls;
using ShellNotify = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
ShellNotify g_real_shell_notify = nullptr;

// The width of an icon's colour bitmap.
int icon_width(HICON icon) {
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
    BITMAP bm{};
    const HBITMAP shown = info.hbmColor != nullptr ? info.hbmColor : info.hbmMask;
    const int width = GetObjectW(shown, sizeof bm, &bm) != 0 ? bm.bmWidth : 0;
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return width;
}

// The icon's pixels as straight RGBA.
Image icon_pixels(HICON icon) {
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return {};
    Image img;
    BITMAP bm{};
    if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof bm, &bm) != 0) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = bm.bmWidth;
        bi.bmiHeader.biHeight = -bm.bmHeight;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(bm.bmWidth) * bm.bmHeight * 4);
        HDC dc = GetDC(nullptr);
        if (dc != nullptr &&
            GetDIBits(dc, info.hbmColor, 0, bm.bmHeight, bgra.data(), &bi, DIB_RGB_COLORS) != 0) {
            img = Image(bm.bmWidth, bm.bmHeight);
            for (std::size_t i = 0; i < bgra.size(); i += 4) {
                img.rgba[i + 0] = bgra[i + 2];
                img.rgba[i + 1] = bgra[i + 1];
                img.rgba[i + 2] = bgra[i + 0];
                img.rgba[i + 3] = bgra[i + 3];
            }
        }
        if (dc != nullptr) ReleaseDC(nullptr, dc);
    }
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return img;
}

BOOL WINAPI recording_shell_notify(DWORD op, PNOTIFYICONDATAW nid) {
    const BOOL ok = g_real_shell_notify(op, nid);
    const DWORD err = GetLastError();
    // The icons are read during the call, while the caller still owns them.
    int small = 0, balloon = 0;
    Image pixels;
    if (ok && (nid->uFlags & NIF_ICON) != 0) {
        small = icon_width(nid->hIcon);
        pixels = icon_pixels(nid->hIcon);
    }
    if (ok && (nid->uFlags & NIF_INFO) != 0) balloon = icon_width(nid->hBalloonIcon);
    {
        std::lock_guard lock(g_shell_mutex);
        if (small != 0) {
            g_shell_calls.icon_size = small;
            g_shell_calls.icon = std::move(pixels);
        }
        if (balloon != 0) g_shell_calls.balloon_icon_size = balloon;
        if (!ok) {
            ++g_shell_calls.failed;
            g_shell_calls.last_failure = "Shell_NotifyIconW(" + std::to_string(op) + ") failed";
        } else if (op == NIM_ADD) {
            ++g_shell_calls.add;
        } else if (op == NIM_MODIFY) {
            ++g_shell_calls.modify;
        } else if (op == NIM_DELETE) {
            ++g_shell_calls.remove;
        }
    }
    SetLastError(err);
    return ok;
}

// Points every import slot of this executable that holds the real Shell_NotifyIconW at the
// recorder; true when there was one.
bool record_shell_calls() {
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    auto real = reinterpret_cast<ShellNotify>(
        reinterpret_cast<void*>(GetProcAddress(shell32, "Shell_NotifyIconW")));
    if (real == nullptr) return false;
    g_real_shell_notify = real;
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    bool found = false;
    for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
             slot->u1.Function != 0; ++slot) {
            if (slot->u1.Function != reinterpret_cast<ULONG_PTR>(real)) continue;
            DWORD was = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &was))
                return false;
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(&recording_shell_notify);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, was, &was);
            found = true;
        }
    }
    return found;
}

// Before any test runs.
const bool g_recording_shell_calls = record_shell_calls();

ShellCalls shell_calls() {
    if (!g_recording_shell_calls)
        ADD_FAILURE() << "Shell_NotifyIconW is not imported: no calls seen";
    std::lock_guard lock(g_shell_mutex);
    return g_shell_calls;
}

struct Observed {
    std::mutex m;
    std::vector<std::string> failures;
    void fail(std::string what) {
        std::lock_guard lock(m);
        failures.push_back(std::move(what));
    }
};

// Gives up after about 20 s, so that a loaded machine does not fail the test.
HWND find_window_waiting(const wchar_t* cls) {
    for (int i = 0; i < 1000; ++i) {
        if (HWND h = FindWindowW(cls, nullptr)) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

std::wstring menu_text(HMENU menu, int pos) {
    wchar_t buf[128] = {};
    GetMenuStringW(menu, static_cast<UINT>(pos), buf, 128, MF_BYPOSITION);
    return buf;
}

}  // namespace

TEST(Win32TrayIcon, LivesThroughUpdatesFromOtherThreadsAndExplorerRestarts) {
    _draw_state_images();
    const DWORD loop_thread = GetCurrentThreadId();
    std::atomic<int> text_calls{0}, text_calls_off_loop{0}, chosen{0}, chosen_off_loop{0};
    std::atomic<int> disabled_chosen{0};

    std::vector<MenuItem> menu(4);
    menu[0].computed_text = [&](const MenuItem&) {
        ++text_calls;
        if (GetCurrentThreadId() != loop_thread) ++text_calls_off_loop;
        return std::string("Allapot: rec & co");
    };
    menu[0].enabled = false;
    menu[0].action = [&](TrayIcon&, const MenuItem&) { ++disabled_chosen; };
    menu[1] = MenuItem::make_separator();
    menu[2].text = "Ertesites teszt";
    menu[2].action = [&](TrayIcon&, const MenuItem&) {
        ++chosen;
        if (GetCurrentThreadId() != loop_thread) ++chosen_off_loop;
    };
    menu[2].computed_checked = [](const MenuItem&) { return true; };
    menu[3].text = "Kilepes";
    menu[3].action = [](TrayIcon& icon, const MenuItem&) { icon.stop(); };

    auto icon = create_tray_icon("Voxmere", ICON_INIT, "Voxmere", std::move(menu));
    const ShellCalls shell_before = shell_calls();
    Observed seen;
    std::vector<std::wstring> popup;
    std::vector<UINT> popup_states;
    std::atomic<bool> setup_off_loop{false};

    icon->run([&](TrayIcon& tray) {
        setup_off_loop = GetCurrentThreadId() != loop_thread;
        auto step = [&](const char* what, auto&& fn) {
            try {
                fn();
            } catch (const std::exception& e) {
                seen.fail(std::string(what) + ": " + e.what());
            }
        };
        step("visible", [&] { tray.set_visible(true); });
        step("image", [&] { tray.set_image(ICON_REC); });
        step("title", [&] { tray.set_title(std::string(200, 'x') + " hosszu cim"); });
        const int before = text_calls.load();
        step("menu", [&] { tray.update_menu(); });
        // The updates above are queued; a notification waits, and comes after them.
        step("notify", [&] {
            tray.notify("Voxmere - kesz",
                        "Helló világ, ez egy nagyon hosszú üzenet " + std::string(400, 'y'));
        });
        if (text_calls.load() != before + 1) seen.fail("update_menu did not read the texts");

        HWND hwnd = find_window_waiting(w::TRAY_WINDOW_CLASS);
        if (hwnd == nullptr) {
            seen.fail("no tray window");
            tray.stop();
            return;
        }
        // Explorer restarted: the icon is added again.
        SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        step("image after restart", [&] { tray.set_image(ICON_DONE); });

        // Menu commands run on the loop; a disabled entry does nothing.
        SendMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_COMMAND_ID + 2, 0);
        SendMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_COMMAND_ID + 0, 0);

        // A right click opens the popup with freshly computed texts.
        PostMessageW(hwnd, w::TRAY_CALLBACK_MESSAGE, 1, WM_RBUTTONUP);
        if (HWND popup_window = find_window_waiting(L"#32768")) {
            auto* hmenu = reinterpret_cast<HMENU>(SendMessageW(popup_window, MN_GETHMENU, 0, 0));
            for (int i = 0; hmenu != nullptr && i < GetMenuItemCount(hmenu); ++i) {
                popup.push_back(menu_text(hmenu, i));
                popup_states.push_back(GetMenuState(hmenu, static_cast<UINT>(i), MF_BYPOSITION));
            }
            // A state report refreshes the menu while it is open: the open menu stays intact.
            step("menu while open", [&] { tray.update_menu(); });
            step("notify while open", [&] { tray.notify("Voxmere", "menu nyitva"); });
            if (hmenu == nullptr || !IsMenu(hmenu)) seen.fail("the open menu was destroyed");
            PostMessageW(popup_window, WM_KEYDOWN, VK_ESCAPE, 0);
            PostMessageW(popup_window, WM_CANCELMODE, 0, 0);
        } else {
            seen.fail("no popup menu");
        }
        step("title after popup", [&] { tray.set_title("Voxmere - Kesz"); });

        step("hide", [&] { tray.set_visible(false); });
        step("show", [&] { tray.set_visible(true); });
        // Quit from the menu stops the loop and removes the icon.
        PostMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_COMMAND_ID + 3, 0);
    });

    EXPECT_TRUE(setup_off_loop);
    EXPECT_EQ(seen.failures, std::vector<std::string>{});
    const ShellCalls counts = shell_calls();
    EXPECT_EQ(counts.failed - shell_before.failed, 0) << counts.last_failure;
    // Added at the first show, after TaskbarCreated and after hiding; removed before the add
    // after TaskbarCreated (the shell still knew the icon: no real restart), when hidden and at
    // stop; changed for the image, title, notification, image and title.
    EXPECT_EQ(counts.add - shell_before.add, 3);
    EXPECT_EQ(counts.remove - shell_before.remove, 3);
    EXPECT_GE(counts.modify - shell_before.modify, 5);
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(chosen_off_loop, 0);
    EXPECT_EQ(disabled_chosen, 0);
    EXPECT_EQ(text_calls_off_loop, 0);

    ASSERT_EQ(popup.size(), 4u);
    EXPECT_EQ(popup[0], L"Allapot: rec && co");
    EXPECT_TRUE(popup_states[0] & MF_GRAYED);
    EXPECT_TRUE(popup_states[1] & MF_SEPARATOR);
    EXPECT_EQ(popup[2], L"Ertesites teszt");
    EXPECT_FALSE(popup_states[2] & MF_GRAYED);
    EXPECT_TRUE(popup_states[2] & MF_CHECKED);
    EXPECT_FALSE(popup_states[0] & MF_CHECKED);
    EXPECT_EQ(FindWindowW(w::TRAY_WINDOW_CLASS, nullptr), nullptr);

    // After the loop, calls from other threads fail instead of waiting.
    std::thread late([&] { EXPECT_ANY_THROW(icon->set_title("late")); });
    late.join();
}

// Quitting from the menu waits for the keyboard hook's thread to end, and that thread may be
// in the middle of a state report. The updates it makes must not wait for the busy loop (they
// would time out and fail), and none of them is lost: they reach the shell before the icon goes.
TEST(Win32TrayIcon, MenuActionJoiningAThreadThatUpdatesTheIconDoesNotStallIt) {
    _draw_state_images();
    Observed seen;
    std::atomic<int> text_calls{0};
    std::vector<MenuItem> menu(2);
    menu[0].computed_text = [&](const MenuItem&) {
        ++text_calls;
        return std::string("Allapot: rec");
    };
    menu[1].text = "Kilepes";
    menu[1].action = [&](TrayIcon& icon, const MenuItem&) {
        std::thread hook_thread([&] {
            for (int i = 0; i < 3; ++i) {
                try {
                    icon.set_image(i % 2 == 0 ? ICON_REC : ICON_IDLE);
                    icon.set_title("Voxmere - " + std::to_string(i));
                    icon.update_menu();
                } catch (const std::exception& e) {
                    seen.fail(e.what());
                }
            }
        });
        hook_thread.join();
        icon.stop();
    };

    auto icon = create_tray_icon("Voxmere", ICON_INIT, "Voxmere", std::move(menu));
    const ShellCalls before = shell_calls();
    icon->run([&](TrayIcon& tray) {
        try {
            tray.set_visible(true);
            tray.notify("Voxmere", "indul");  // waits: the icon is shown from here on
        } catch (const std::exception& e) {
            seen.fail(e.what());
        }
        if (HWND hwnd = find_window_waiting(w::TRAY_WINDOW_CLASS)) {
            PostMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_COMMAND_ID + 1, 0);
        } else {
            seen.fail("no tray window");
            tray.stop();
        }
    });

    EXPECT_EQ(seen.failures, std::vector<std::string>{});
    const ShellCalls after = shell_calls();
    EXPECT_EQ(after.failed, before.failed) << after.last_failure;
    EXPECT_EQ(after.add - before.add, 1);
    EXPECT_EQ(after.modify - before.modify, 1 + 6);  // the notification, three images and titles
    EXPECT_EQ(after.remove - before.remove, 1);
    EXPECT_EQ(text_calls, 1 + 3);  // the menu built by run(), and each refresh
}

// Catches a submenu that is not attached to its entry, marks or greying lost on the way into
// Win32's menu, a command of a submenu entry running another entry's action (or the entry's
// own), and a list that changed meanwhile not shown at the next popup.
TEST(Win32TrayIcon, SubmenuEntriesAreShownAndChosenByTheirOwnCommands) {
    _draw_state_images();
    Observed seen;
    std::mutex m;
    std::vector<std::string> devices = {"Beepitett (alapertelmezett)", "USB headset"};
    std::vector<std::string> chosen;
    std::vector<MenuItem> menu(3);
    menu[0].text = "Mikrofon";
    menu[0].action = [&](TrayIcon&, const MenuItem&) { seen.fail("the entry itself ran"); };
    menu[0].computed_submenu = [&](const MenuItem&) {
        std::lock_guard lock(m);
        std::vector<MenuItem> entries;
        for (const std::string& d : devices) {
            MenuItem e;
            e.text = d;
            const bool checked = d == devices[0];
            e.computed_checked = [checked](const MenuItem&) { return checked; };
            e.action = [&chosen, &m, d](TrayIcon&, const MenuItem&) {
                std::lock_guard guard(m);
                chosen.push_back(d);
            };
            entries.push_back(std::move(e));
        }
        return entries;
    };
    menu[1].text = "Ures";
    menu[1].computed_submenu = [](const MenuItem&) { return std::vector<MenuItem>{}; };
    menu[2].text = "Kilepes";
    menu[2].action = [](TrayIcon& icon, const MenuItem&) { icon.stop(); };

    struct Shown {
        std::vector<std::wstring> top, sub;
        std::vector<UINT> top_states, sub_states;
    };
    // Opens the popup, reads it and its first submenu, and closes it.
    auto read_popup = [&](HWND hwnd, Shown& shown) {
        PostMessageW(hwnd, w::TRAY_CALLBACK_MESSAGE, 1, WM_RBUTTONUP);
        HWND popup_window = find_window_waiting(L"#32768");
        if (popup_window == nullptr) return seen.fail("no popup menu");
        auto* hmenu = reinterpret_cast<HMENU>(SendMessageW(popup_window, MN_GETHMENU, 0, 0));
        for (int i = 0; hmenu != nullptr && i < GetMenuItemCount(hmenu); ++i) {
            shown.top.push_back(menu_text(hmenu, i));
            shown.top_states.push_back(GetMenuState(hmenu, static_cast<UINT>(i), MF_BYPOSITION));
        }
        HMENU sub = hmenu != nullptr ? GetSubMenu(hmenu, 0) : nullptr;
        for (int i = 0; sub != nullptr && i < GetMenuItemCount(sub); ++i) {
            shown.sub.push_back(menu_text(sub, i));
            shown.sub_states.push_back(GetMenuState(sub, static_cast<UINT>(i), MF_BYPOSITION));
        }
        PostMessageW(popup_window, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(popup_window, WM_CANCELMODE, 0, 0);
        for (int i = 0; i < 500 && FindWindowW(L"#32768", nullptr) != nullptr; ++i) {
            if (!IsWindowVisible(FindWindowW(L"#32768", nullptr))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };

    Shown first, second;
    auto icon = create_tray_icon("Voxmere", ICON_INIT, "Voxmere", std::move(menu));
    icon->run([&](TrayIcon& tray) {
        try {
            tray.set_visible(true);
            tray.notify("Voxmere", "indul");  // waits: the icon is shown from here on
        } catch (const std::exception& e) {
            seen.fail(e.what());
        }
        HWND hwnd = find_window_waiting(w::TRAY_WINDOW_CLASS);
        if (hwnd == nullptr) {
            seen.fail("no tray window");
            return tray.stop();
        }
        read_popup(hwnd, first);
        SendMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_SUBMENU_COMMAND_ID + 1, 0);
        SendMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_COMMAND_ID + 0, 0);
        SendMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_SUBMENU_COMMAND_ID + 7, 0);  // none such
        {
            std::lock_guard lock(m);
            devices = {"Beepitett (alapertelmezett)"};
        }
        read_popup(hwnd, second);
        PostMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_COMMAND_ID + 2, 0);
    });

    EXPECT_EQ(seen.failures, std::vector<std::string>{});
    EXPECT_EQ(chosen, std::vector<std::string>{"USB headset"});
    EXPECT_EQ(first.top, (std::vector<std::wstring>{L"Mikrofon", L"Ures", L"Kilepes"}));
    ASSERT_EQ(first.top_states.size(), 3u);
    EXPECT_TRUE(first.top_states[0] & MF_POPUP);
    EXPECT_FALSE(first.top_states[0] & MF_GRAYED);
    EXPECT_TRUE(first.top_states[1] & MF_POPUP);
    EXPECT_TRUE(first.top_states[1] & MF_GRAYED);  // nothing to choose in it
    EXPECT_EQ(first.sub,
              (std::vector<std::wstring>{L"Beepitett (alapertelmezett)", L"USB headset"}));
    ASSERT_EQ(first.sub_states.size(), 2u);
    EXPECT_TRUE(first.sub_states[0] & MF_CHECKED);
    EXPECT_FALSE(first.sub_states[1] & MF_CHECKED);
    EXPECT_EQ(second.sub, std::vector<std::wstring>{L"Beepitett (alapertelmezett)"});
}

// At logon the program may start before the taskbar is up, so the first add fails. The icon
// must still appear once the taskbar announces itself. Here the shell refuses the add because
// it already holds an icon under the same window and id.
TEST(Win32TrayIcon, IconRefusedAtFirstIsAddedWhenTheTaskbarAnnouncesItself) {
    _draw_state_images();
    auto icon = create_tray_icon("Voxmere", ICON_IDLE, "Voxmere", {});
    HWND hwnd = FindWindowW(w::TRAY_WINDOW_CLASS, nullptr);
    ASSERT_NE(hwnd, nullptr);
    NOTIFYICONDATAW squatter{};
    squatter.cbSize = sizeof squatter;
    squatter.hWnd = hwnd;
    squatter.uID = w::TRAY_ICON_ID;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &squatter));

    const ShellCalls before = shell_calls();
    bool refused_while_missing = false;
    Observed seen;
    icon->run([&](TrayIcon& tray) {
        tray.set_visible(true);
        try {
            tray.notify("Voxmere", "nincs ikon");
        } catch (const std::exception&) {
            refused_while_missing = true;
        }
        SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        try {
            tray.notify("Voxmere", "van ikon");
        } catch (const std::exception& e) {
            seen.fail(e.what());
        }
        tray.stop();
    });
    const ShellCalls after = shell_calls();
    EXPECT_TRUE(refused_while_missing);
    EXPECT_EQ(seen.failures, std::vector<std::string>{});
    EXPECT_EQ(after.failed - before.failed, 1) << after.last_failure;
    EXPECT_EQ(after.add - before.add, 1);
    // The squatter's icon, removed before the add after TaskbarCreated, and ours at stop.
    EXPECT_EQ(after.remove - before.remove, 2);
}

// A menu action that waits for a thread which notifies: the loop cannot serve the notify, which
// must give up with a timeout (never a deadlock), and the notification it gave up on must not
// appear later, once the loop gets to it.
TEST(Win32TrayIcon, NotifyGivesUpOnABusyLoopAndIsNeverShownLater) {
    _draw_state_images();
    Observed seen;
    int timeout_code = 0;
    std::vector<MenuItem> menu(1);
    menu[0].text = "Ertesites teszt";
    menu[0].action = [&](TrayIcon& icon, const MenuItem&) {
        std::thread notifier([&] {
            try {
                icon.notify("Voxmere", "too late");
                seen.fail("notify did not give up");
            } catch (const voxmere::OsError& e) {
                timeout_code = e.os_code();
            } catch (const std::exception& e) {
                seen.fail(e.what());
            }
        });
        notifier.join();
        icon.stop();
    };

    auto icon = create_tray_icon("Voxmere", ICON_IDLE, "Voxmere", std::move(menu));
    const ShellCalls before = shell_calls();
    icon->run([&](TrayIcon& tray) {
        try {
            tray.set_visible(true);
            tray.notify("Voxmere", "indul");
        } catch (const std::exception& e) {
            seen.fail(e.what());
        }
        if (HWND hwnd = find_window_waiting(w::TRAY_WINDOW_CLASS)) {
            PostMessageW(hwnd, WM_COMMAND, w::TRAY_FIRST_COMMAND_ID, 0);
        } else {
            seen.fail("no tray window");
            tray.stop();
        }
    });

    EXPECT_EQ(seen.failures, std::vector<std::string>{});
    EXPECT_EQ(timeout_code, ERROR_TIMEOUT);
    const ShellCalls after = shell_calls();
    EXPECT_EQ(after.modify - before.modify, 1);  // "indul" only
    EXPECT_EQ(after.remove - before.remove, 1);
}

TEST(Win32TrayIcon, RefusesToNotifyWhileHidden) {
    _draw_state_images();
    auto icon = create_tray_icon("Voxmere", ICON_IDLE, "Voxmere", {});
    bool refused = false;
    icon->run([&](TrayIcon& tray) {
        try {
            tray.notify("Voxmere", "nem latszik");
        } catch (const std::exception&) {
            refused = true;
        }
        tray.stop();
    });
    EXPECT_TRUE(refused);
}

// The shell shows the tray icon at the small icon size of the window's DPI: 16, 20, 24 and 32
// pixels at 100, 125, 150 and 200 %. Catches an icon handed over at 64 pixels for the shell to
// scale (blurred), one not redrawn when the DPI changes or Explorer restarts, and an image set
// later that falls back to the old size.
TEST(Win32TrayIcon, IconIsDrawnAtTheShellsSizeForEachDpi) {
    _draw_state_images();
    auto icon = create_tray_icon("Voxmere", ICON_INIT, "Voxmere", {});
    Observed seen;
    struct Shown {
        UINT dpi;
        int size, balloon;
        bool sharp;
    };
    std::vector<Shown> shown;
    int after_restart = 0;
    const UINT window_dpi = GetDpiForWindow(FindWindowW(w::TRAY_WINDOW_CLASS, nullptr));
    icon->run([&](TrayIcon& tray) {
        HWND hwnd = FindWindowW(w::TRAY_WINDOW_CLASS, nullptr);
        try {
            tray.set_visible(true);
            tray.notify("Voxmere", "indul");  // waits: shown from here on
            for (UINT dpi : {96u, 120u, 144u, 192u}) {
                RECT suggested{0, 0, 1, 1};
                SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                             reinterpret_cast<LPARAM>(&suggested));
                // A state image set at this DPI keeps the size.
                tray.set_image(ICON_REC);
                tray.notify("Voxmere - kesz", "szoveg");
                const ShellCalls c = shell_calls();
                shown.push_back({dpi, c.icon_size, c.balloon_icon_size,
                                 c.icon == _draw_icon("#c62828", "#ffffff", "V", c.icon_size)});
            }
            SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
            tray.notify("Voxmere", "ujra");
            after_restart = shell_calls().icon_size;
        } catch (const std::exception& e) {
            seen.fail(e.what());
        }
        tray.stop();
    });
    EXPECT_EQ(seen.failures, std::vector<std::string>{});
    ASSERT_EQ(shown.size(), 4u);
    const int expected[] = {16, 20, 24, 32};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE("dpi " + std::to_string(shown[i].dpi));
        EXPECT_EQ(shown[i].size, GetSystemMetricsForDpi(SM_CXSMICON, shown[i].dpi));
        EXPECT_EQ(shown[i].size, expected[i]);
        EXPECT_EQ(shown[i].balloon, GetSystemMetricsForDpi(SM_CXICON, shown[i].dpi));
        EXPECT_TRUE(shown[i].sharp) << "the drawing for the size, pixel for pixel";
    }
    EXPECT_EQ(after_restart, GetSystemMetricsForDpi(SM_CXSMICON, window_dpi));
}

// The messages that Windows sends after sleep and after the session is unlocked, and only
// those, reach the handler, on the loop's thread.
TEST(Win32TrayIcon, ResumeAndUnlockReachTheSessionHandlerOnTheLoop) {
    auto icon = create_tray_icon("Voxmere", ICON_IDLE, "Voxmere", {});
    const DWORD loop_thread = GetCurrentThreadId();
    std::vector<std::string> events;
    bool off_loop = false;
    icon->on_session_event([&](SessionEvent e) {
        events.push_back(e == SessionEvent::resumed ? "resumed" : "unlocked");
        off_loop = off_loop || GetCurrentThreadId() != loop_thread;
    });
    LRESULT power_answer = 0;
    icon->run([&](TrayIcon& tray) {
        HWND hwnd = FindWindowW(w::TRAY_WINDOW_CLASS, nullptr);
        SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
        power_answer = SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
        SendMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1);
        SendMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 1);
        tray.stop();
    });
    EXPECT_EQ(events, (std::vector<std::string>{"resumed", "unlocked"}));
    EXPECT_FALSE(off_loop);
    EXPECT_EQ(power_answer, TRUE);
}

namespace {

// Sits between the chord detector and the system hook and counts what went all the way
// through, so that the test knows when its keystrokes have been handled; knows which hook the
// detector holds (0 for none).
class CountingHook : public voxmere::hotkey::KeyboardHook {
  public:
    Handle install(voxmere::hotkey::HookCallback callback, bool suppress,
                   voxmere::hotkey::ErrorCallback on_error) override {
        return installed_ = voxmere::hotkey::system_keyboard_hook().install(
                   [this, callback](const voxmere::hotkey::KeyEvent& e) {
                       callback(e);
                       std::lock_guard lock(m_);
                       if (e == voxmere::hotkey::KeyEvent{voxmere::hotkey::Key::F24,
                                                          voxmere::hotkey::KeyTransition::up})
                           ++batches_;
                       cv_.notify_all();
                   },
                   suppress, std::move(on_error));
    }
    void remove(Handle h) override {
        voxmere::hotkey::system_keyboard_hook().remove(h);
        installed_ = 0;
    }
    Handle installed() const { return installed_; }

    // Sends the keys and a closing F24, and waits until the detector has seen all of them.
    bool send(std::vector<INPUT> keys) {
        for (WORD flags : {0, KEYEVENTF_KEYUP}) {
            INPUT f24{};
            f24.type = INPUT_KEYBOARD;
            f24.ki.wVk = VK_F24;
            f24.ki.dwFlags = flags;
            keys.push_back(f24);
        }
        if (SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT)) != keys.size())
            return false;
        std::unique_lock lock(m_);
        const int wanted = ++sent_;
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return batches_ >= wanted; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int batches_ = 0, sent_ = 0;
    std::atomic<Handle> installed_{0};
};

INPUT key(WORD vk, WORD scan, DWORD flags) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    in.ki.dwFlags = flags;
    return in;
}
INPUT rctrl(DWORD up) { return key(VK_RCONTROL, 0x1D, KEYEVENTF_EXTENDEDKEY | up); }
INPUT rshift(DWORD up) { return key(VK_RSHIFT, 0x36, up); }

}  // namespace

// After sleep or an unlock the system may have dropped the low-level hook, and releases made
// meanwhile were never seen. Sending the window those messages must leave a new hook in place,
// a key held before them must not combine with its partner's next press, and the chord must
// still work.
TEST(Win32TrayIcon, ResumeAndUnlockRenewTheKeyboardHookAndTheChordStillWorks) {
    CountingHook hook;
    std::atomic<int> starts{0}, stops{0};
    voxmere::hotkey::RightCtrlRightShiftPTT ptt([&] { ++starts; }, [&] { ++stops; }, {}, &hook);
    auto icon = create_tray_icon("Voxmere", ICON_IDLE, "Voxmere", {});
    icon->on_session_event([&](SessionEvent) { ptt.restart(); });
    Observed seen;
    std::vector<voxmere::hotkey::KeyboardHook::Handle> handles;
    int starts_after_half_chord = -1;
    icon->run([&](TrayIcon& tray) {
        HWND hwnd = FindWindowW(w::TRAY_WINDOW_CLASS, nullptr);
        try {
            ptt.start();
            handles.push_back(hook.installed());
            if (!hook.send({rctrl(0)})) seen.fail("Right Ctrl not delivered");
            SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
            handles.push_back(hook.installed());
            if (!hook.send({rshift(0)})) seen.fail("Right Shift not delivered");
            starts_after_half_chord = starts.load();
            if (!hook.send({rshift(KEYEVENTF_KEYUP), rctrl(KEYEVENTF_KEYUP)}))
                seen.fail("releases not delivered");

            SendMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 1);
            handles.push_back(hook.installed());
            if (!hook.send({rctrl(0), rshift(0), rshift(0), rctrl(KEYEVENTF_KEYUP),
                            rshift(KEYEVENTF_KEYUP)}))
                seen.fail("chord not delivered");
            ptt.stop();
        } catch (const std::exception& e) {
            seen.fail(e.what());
        }
        tray.stop();
    });
    EXPECT_EQ(seen.failures, std::vector<std::string>{});
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_NE(handles[1], 0u);
    EXPECT_NE(handles[1], handles[0]) << "a new hook after the resume";
    EXPECT_NE(handles[2], 0u);
    EXPECT_NE(handles[2], handles[1]) << "a new hook after the unlock";
    EXPECT_EQ(starts_after_half_chord, 0) << "a key held across the resume started the chord";
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
}

// A second start announces itself on an icon of its own without a menu; the balloon must be
// accepted (the icon shown first), and the icon removed afterwards.
TEST(Win32TrayIcon, ASecondStartsAnnouncementIsShownOnTheRealShell) {
    _draw_state_images();
    wchar_t dir[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, dir);
    const std::filesystem::path log = std::filesystem::path(dir) / L"vx-announce-Kördi.log";
    std::filesystem::remove(log);
    set_log_file(log);
    Backend backend;
    backend.sleep = [](double) {};
    const ShellCalls before = shell_calls();
    _announce_already_running(backend);
    const ShellCalls after = shell_calls();
    set_log_file({});
    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(log);
    EXPECT_NE(text.find("] Mar fut egy Voxmere.\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] notify: Voxmere | Mar fut egy Voxmere.\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("notify hiba"), std::string::npos) << text;
    EXPECT_EQ(after.failed - before.failed, 0) << after.last_failure;
    EXPECT_EQ(after.add - before.add, 1);
    EXPECT_EQ(after.remove - before.remove, 1);
}

TEST(Win32ShellOpen, MissingFileFailsWithTheShellsError) {
    EXPECT_THROW(open_path(std::filesystem::path(L"C:\\voxmere-missing\\nincs.txt")),
                 voxmere::OsError);
}

// "Log megnyitasa" on a system that knows no application for the file's type used to fail
// with the shell's "bad EXE format" text: the file opens in Notepad instead.
TEST(Win32ShellOpen, FileOfAnUnknownTypeOpensInNotepad) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / L"voxmere napló.vxnoassoc";
    std::ofstream(file) << "[2027-01-02 08:00:00] voxmere_tray start\r\n";
    for (HWND w; (w = FindWindowW(L"Notepad", nullptr)) != nullptr;)
        SendMessageW(w, WM_CLOSE, 0, 0);

    EXPECT_NO_THROW(open_path(file));
    // Notepad shows its window first and the file's name once it has read the file.
    auto title_of = [](HWND w) {
        wchar_t title[256] = {};
        GetWindowTextW(w, title, 256);
        return std::wstring(title);
    };
    HWND notepad = nullptr;
    for (int i = 0; i < 100; ++i) {
        notepad = FindWindowW(L"Notepad", nullptr);
        if (notepad != nullptr && title_of(notepad).find(L"voxmere napló") != std::wstring::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(notepad, nullptr) << "no Notepad window";
    EXPECT_NE(title_of(notepad).find(L"voxmere napló"), std::wstring::npos) << title_of(notepad);
    SendMessageW(notepad, WM_CLOSE, 0, 0);
    // Notepad may hold the file a moment longer.
    std::error_code ec;
    for (int i = 0; i < 50 && !std::filesystem::remove(file, ec) && ec; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
