// The Windows end-to-end test's target window: takes the foreground and the focus and appends
// what it receives to a file, characters as themselves (UTF-8), Enter as "\n", Tab as "\t",
// Backspace as "\b" and a key pressed with Ctrl as "^" and its letter, as the X11 window does.
// It prints "ready" once it has the focus, then reads commands from standard input:
//   chord <ms>  holds Right Ctrl + Right Shift for <ms> milliseconds through SendInput, the way
//               injected input reaches every low-level keyboard hook, then answers "chord done";
//   focus       takes the foreground again and answers "focus done" (or "focus failed").
// Usage: voxmere_e2e_window <output file>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "voxmere/text.hpp"

namespace {

constexpr UINT WM_TAKE_FOCUS = WM_APP + 1;

std::FILE* g_out = nullptr;
HWND g_window = nullptr;
char16_t g_high_surrogate = 0;

void record(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), g_out);
    std::fflush(g_out);
}

void record_char(char16_t unit) {
    if (unit >= 0xD800 && unit < 0xDC00) {
        g_high_surrogate = unit;
        return;
    }
    std::u16string units;
    if (unit >= 0xDC00 && unit < 0xE000 && g_high_surrogate != 0) units += g_high_surrogate;
    g_high_surrogate = 0;
    units += unit;
    if (unit == u'\r') {
        record("\n");
    } else if (unit >= 1 && unit <= 26 && unit != u'\t' && unit != u'\b') {
        // Ctrl with a letter arrives as its control character.
        record(std::string("^") + static_cast<char>('a' + unit - 1));
    } else {
        record(voxmere::utf16_to_utf8(units));
    }
}

bool take_focus() {
    // A window may only take the foreground while its process may: showing it again and
    // attaching to the current foreground thread's input lets it take the focus from anyone.
    const HWND fg = GetForegroundWindow();
    const DWORD fg_thread = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
    const DWORD own = GetCurrentThreadId();
    if (fg_thread != 0 && fg_thread != own) AttachThreadInput(fg_thread, own, TRUE);
    ShowWindow(g_window, SW_SHOW);
    SetForegroundWindow(g_window);
    SetFocus(g_window);
    if (fg_thread != 0 && fg_thread != own) AttachThreadInput(fg_thread, own, FALSE);
    return GetForegroundWindow() == g_window && GetFocus() == g_window;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_CHAR:
            record_char(static_cast<char16_t>(wparam));
            return 0;
        case WM_TAKE_FOCUS:
            return take_focus() ? 1 : 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

void send_key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = (vk == VK_RCONTROL ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
    SendInput(1, &in, sizeof in);
}

// Commands arrive on a thread of their own; focus changes go through the window's thread.
void command_loop() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("chord ", 0) == 0) {
            const int ms = std::stoi(line.substr(6));
            send_key(VK_RCONTROL, false);
            send_key(VK_RSHIFT, false);
            Sleep(static_cast<DWORD>(ms));
            send_key(VK_RSHIFT, true);
            send_key(VK_RCONTROL, true);
            std::cout << "chord done" << std::endl;
        } else if (line == "focus") {
            const bool ok = SendMessageW(g_window, WM_TAKE_FOCUS, 0, 0) != 0;
            std::cout << (ok ? "focus done" : "focus failed") << std::endl;
        } else {
            std::cout << "unknown command" << std::endl;
        }
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: voxmere_e2e_window <output file>\n");
        return 2;
    }
    g_out = _wfopen(argv[1], L"wb");
    if (g_out == nullptr) return 1;

    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"VoxmereE2eTarget";
    if (!RegisterClassW(&wc)) return 1;
    g_window = CreateWindowExW(0, wc.lpszClassName, L"voxmere e2e target", WS_OVERLAPPEDWINDOW, 100,
                               200, 400, 200, nullptr, nullptr, wc.hInstance, nullptr);
    if (g_window == nullptr) return 1;
    ShowWindow(g_window, SW_SHOW);
    UpdateWindow(g_window);

    // The window manager-less desktop may take a moment to hand over the focus.
    bool focused = false;
    for (int i = 0; i < 200 && !focused; ++i) {
        focused = take_focus();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!focused) Sleep(50);
    }
    if (!focused) {
        std::fprintf(stderr, "the window did not get the focus\n");
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::thread(command_loop).detach();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
