// The system-wide keyboard hook on Windows: WH_KEYBOARD_LL.
//
// Each installed hook has two threads of its own. The hook thread installs the hook and runs
// the message loop that Windows calls the hook procedure from; the procedure only queues the
// event and returns at once, because Windows silently removes a low-level hook that keeps it
// waiting longer than its timeout, and our callback writes a WAV file on release. The delivery
// thread takes the queued events one at a time, in order, and calls the callback.
#include "keyboard_hook_win32.hpp"

#include <windows.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "voxmere/errors.hpp"
#include "voxmere/task_queue.hpp"

namespace voxmere::hotkey {
namespace {

constexpr DWORD RIGHT_SHIFT_SCAN = 0x36;
// AltGr (Right Alt on Hungarian and most European layouts) sends a Left Ctrl of its own with
// this scan code; that one is not the user's Left Ctrl.
constexpr DWORD ALTGR_FAKE_CTRL_SCAN = 0x21D;

// The key of a low-level event. Ctrl and Shift are told apart the way the keyboard does it, for
// the generic codes too: Right Ctrl is the extended Ctrl, Right Shift the Shift with scan code
// 0x36. The event's scan code counts for nothing else, so an injected key that carries 0x36 is
// not Right Shift, nor is a Unicode keystroke (VK_PACKET), whose scan field holds a character
// ('6' is 0x36). The assistant (Copilot) key arrives as Left Win, Left Shift and F23.
Key key_of(std::uint32_t vk, std::uint32_t scan, bool extended) {
    if (vk >= VK_F13 && vk <= VK_F24)
        return static_cast<Key>(static_cast<int>(Key::F13) + static_cast<int>(vk - VK_F13));
    switch (vk) {
        case VK_RCONTROL:
            return Key::RightCtrl;
        case VK_CONTROL:
            if (extended) return Key::RightCtrl;
            [[fallthrough]];
        case VK_LCONTROL:
            return scan == ALTGR_FAKE_CTRL_SCAN ? Key::Other : Key::LeftCtrl;
        case VK_RSHIFT:
            return Key::RightShift;
        case VK_SHIFT:
            return scan == RIGHT_SHIFT_SCAN ? Key::RightShift : Key::LeftShift;
        case VK_LSHIFT:
            return Key::LeftShift;
        case VK_MENU:
            return extended ? Key::RightAlt : Key::LeftAlt;
        case VK_LMENU:
            return Key::LeftAlt;
        case VK_RMENU:
            return Key::RightAlt;
        case VK_LWIN:
            return Key::LeftWin;
        case VK_RWIN:
            return Key::RightWin;
        case VK_PAUSE:
            return Key::Pause;
        case VK_SCROLL:
            return Key::ScrollLock;
        case VK_INSERT:
            return Key::Insert;
        default:
            return Key::Other;
    }
}

// Posted to the hook thread to unhook and end.
constexpr UINT REMOVE_MESSAGE = WM_APP + 1;

struct RawKey {
    DWORD vk_code, scan_code, flags;
    WPARAM message;
};

struct HookInstance {
    HookCallback callback;
    ErrorCallback on_error;
    bool suppress = false;

    std::thread hook_thread;
    std::thread delivery_thread;

    // The delivery queue, filled by the hook procedure; the delivery thread waits on it.
    TaskQueue deliveries;

    // Hand-shakes with the hook thread.
    std::mutex state_mutex;
    std::condition_variable state_cv;
    bool install_done = false;
    DWORD install_error = 0;
    DWORD hook_thread_id = 0;
    bool remove_done = false;
    DWORD remove_error = 0;
    bool hook_thread_ended = false;

    void report(std::exception_ptr error) noexcept {
        if (!on_error) return;
        try {
            on_error(std::move(error));
        } catch (...) {
            // A failing error callback must not end the delivery thread either.
        }
    }

    void deliver(const RawKey& raw) noexcept {
        const std::optional<KeyEvent> event =
            _key_event_from_ll(raw.vk_code, raw.scan_code, raw.flags, raw.message);
        if (!event) return;
        try {
            callback(*event);
        } catch (...) {
            report(std::current_exception());
        }
    }

    // Events still queued are not delivered: once remove() has returned, the callback is not
    // called again.
    void stop_delivery() {
        deliveries.stop();
        if (!delivery_thread.joinable()) return;
        // remove() called from inside the callback: this thread cannot wait for itself; it ends
        // as soon as the callback returns, keeping the instance alive until then.
        if (delivery_thread.get_id() == std::this_thread::get_id())
            delivery_thread.detach();
        else
            delivery_thread.join();
    }
};

thread_local HookInstance* t_instance = nullptr;

LRESULT CALLBACK low_level_keyboard_proc(int code, WPARAM wparam, LPARAM lparam) {
    HookInstance* inst = t_instance;
    if (code == HC_ACTION && inst != nullptr) {
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        try {
            inst->deliveries.post([inst, raw = RawKey{key->vkCode, key->scanCode, key->flags,
                                                      wparam}] { inst->deliver(raw); });
        } catch (...) {
            // Out of memory: this one event is lost, but the hook and the system's input live.
        }
        if (inst->suppress) return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

void hook_thread_main(HookInstance* inst) {
    t_instance = inst;
    MSG msg;
    // Creates this thread's message queue, so that remove() can post to it from now on.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HHOOK hook =
        SetWindowsHookExW(WH_KEYBOARD_LL, low_level_keyboard_proc, GetModuleHandleW(nullptr), 0);
    // Read before the lock, whose wait may itself set the thread's last error.
    const DWORD install_error = hook != nullptr ? 0 : GetLastError();
    {
        std::lock_guard lock(inst->state_mutex);
        inst->install_error = install_error;
        inst->hook_thread_id = GetCurrentThreadId();
        inst->install_done = true;
        if (hook == nullptr) inst->hook_thread_ended = true;
    }
    inst->state_cv.notify_all();
    if (hook == nullptr) return;

    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) break;
        if (got == 0) continue;  // a stray WM_QUIT; only REMOVE_MESSAGE ends this hook
        if (msg.hwnd == nullptr && msg.message == REMOVE_MESSAGE) {
            const bool ok = UnhookWindowsHookEx(hook) != 0;
            const DWORD error = ok ? 0 : GetLastError();
            {
                std::lock_guard lock(inst->state_mutex);
                inst->remove_done = true;
                inst->remove_error = error;
                inst->hook_thread_ended = ok;
            }
            inst->state_cv.notify_all();
            if (ok) return;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
    {
        std::lock_guard lock(inst->state_mutex);
        inst->hook_thread_ended = true;
    }
    inst->state_cv.notify_all();
}

class Win32KeyboardHook final : public KeyboardHook {
  public:
    Handle install(HookCallback callback, bool suppress, ErrorCallback on_error) override {
        auto inst = std::make_shared<HookInstance>();
        inst->callback = std::move(callback);
        inst->on_error = std::move(on_error);
        inst->suppress = suppress;

        inst->delivery_thread = std::thread([inst] { inst->deliveries.run_until_stopped(); });
        try {
            inst->hook_thread = std::thread([inst] { hook_thread_main(inst.get()); });
        } catch (...) {
            inst->stop_delivery();
            throw;
        }
        DWORD error = 0;
        bool ended = false;
        {
            std::unique_lock lock(inst->state_mutex);
            inst->state_cv.wait(lock, [&] { return inst->install_done; });
            error = inst->install_error;
            ended = inst->hook_thread_ended;
        }
        if (error != 0 || ended) {
            inst->hook_thread.join();
            inst->stop_delivery();
            throw OsError(static_cast<int>(error), "SetWindowsHookExW(WH_KEYBOARD_LL)");
        }
        std::lock_guard lock(mutex_);
        const Handle handle = next_handle_++;
        hooks_.emplace(handle, std::move(inst));
        return handle;
    }

    void remove(Handle h) override {
        std::shared_ptr<HookInstance> inst;
        {
            std::lock_guard lock(mutex_);
            const auto it = hooks_.find(h);
            if (it == hooks_.end())
                throw Error(ErrorKind::hook, "no keyboard hook with handle " + std::to_string(h));
            inst = std::move(it->second);
            hooks_.erase(it);
        }
        try {
            unhook(*inst);
        } catch (...) {
            std::lock_guard lock(mutex_);
            hooks_.emplace(h, std::move(inst));
            throw;
        }
        inst->hook_thread.join();
        inst->stop_delivery();
    }

  private:
    static void unhook(HookInstance& inst) {
        DWORD thread_id = 0;
        {
            std::lock_guard lock(inst.state_mutex);
            if (inst.hook_thread_ended) return;
            inst.remove_done = false;
            thread_id = inst.hook_thread_id;
        }
        if (!PostThreadMessageW(thread_id, REMOVE_MESSAGE, 0, 0)) {
            const int code = last_os_error();
            std::lock_guard lock(inst.state_mutex);
            if (!inst.hook_thread_ended) throw OsError(code, "PostThreadMessageW");
            return;
        }
        std::unique_lock lock(inst.state_mutex);
        inst.state_cv.wait(lock, [&] { return inst.remove_done || inst.hook_thread_ended; });
        if (!inst.hook_thread_ended)
            throw OsError(static_cast<int>(inst.remove_error), "UnhookWindowsHookEx");
    }

    std::mutex mutex_;
    std::map<Handle, std::shared_ptr<HookInstance>> hooks_;
    Handle next_handle_ = 1;
};

}  // namespace

std::optional<KeyEvent> _key_event_from_ll(std::uint32_t vk, std::uint32_t scan,
                                           std::uint32_t flags, std::uintptr_t message) {
    KeyTransition transition;
    switch (message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            transition = KeyTransition::down;
            break;
        case WM_KEYUP:
        case WM_SYSKEYUP:
            transition = KeyTransition::up;
            break;
        default:
            return std::nullopt;
    }
    return KeyEvent{key_of(vk, scan, (flags & LLKHF_EXTENDED) != 0), transition};
}

KeyboardHook& system_keyboard_hook() {
    // Never destroyed: hooks may still be installed while the process ends, and their threads
    // must not be torn down under them.
    static auto* hook = new Win32KeyboardHook;
    return *hook;
}

}  // namespace voxmere::hotkey
