// X11 keyboard hook: XInput2 raw key events, which report every key press and release of the
// session to whoever selects them on the root window, without grabbing anything (so every event
// also reaches the focused window unchanged; suppression is not possible here and not asked for).
//
// Each installed hook has a thread with its own display connection. Keys are known by the keysym
// of their first level, so Control_R is Right Ctrl and Shift_R is Right Shift whatever the
// keycode. The keys our own input sender synthesises are Control_L, letters, Return, Tab,
// BackSpace and spare keycodes mapped to characters, none of which is a right-hand modifier.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "voxmere/errors.hpp"
#include "voxmere/hotkey_manager.hpp"
#include "voxmere/x11_error_registry.hpp"

namespace voxmere::hotkey {
namespace {

void on_io_error_exit(Display*, void* broken) {
    static_cast<std::atomic<bool>*>(broken)->store(true);
}

// The key of a keysym. Alt_R and ISO_Level3_Shift (AltGr, what the right Alt key gives on
// Hungarian layouts) are both Right Alt. The keycodes of F13-F24 carry XF86 keysyms in the evdev
// keymaps (F23, which the assistant key sends with Super_L and Shift_L, is XF86TouchpadOff), so
// those keys are known by their evdev keycodes too.
Key key_of(unsigned long keysym, int keycode) {
    if (keysym >= XK_F13 && keysym <= XK_F24)
        return static_cast<Key>(static_cast<int>(Key::F13) + static_cast<int>(keysym - XK_F13));
    switch (keysym) {
        case XK_Control_L:
            return Key::LeftCtrl;
        case XK_Control_R:
            return Key::RightCtrl;
        case XK_Shift_L:
            return Key::LeftShift;
        case XK_Shift_R:
            return Key::RightShift;
        case XK_Alt_L:
            return Key::LeftAlt;
        case XK_Alt_R:
        case XK_ISO_Level3_Shift:
            return Key::RightAlt;
        case XK_Super_L:
            return Key::LeftWin;
        case XK_Super_R:
            return Key::RightWin;
        case XK_Pause:
            return Key::Pause;
        case XK_Scroll_Lock:
            return Key::ScrollLock;
        case XK_Insert:
            return Key::Insert;
        default:
            break;
    }
    constexpr int EVDEV_F13 = 191, EVDEV_F24 = 202;
    if (keycode >= EVDEV_F13 && keycode <= EVDEV_F24 && (keysym >> 16) == 0x1008)
        return static_cast<Key>(static_cast<int>(Key::F13) + (keycode - EVDEV_F13));
    return Key::Other;
}

class Hook {
  public:
    Hook(HookCallback callback, ErrorCallback on_error)
        : callback_(std::move(callback)), on_error_(std::move(on_error)) {}

    // Opens the connection and selects the raw key events; throws when that is impossible.
    void open() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_)
            throw Error(ErrorKind::hook,
                        "cannot open the X display (is DISPLAY set?), so the "
                        "keyboard cannot be watched");
        // Protocol errors on a hook's connection are not fatal, and a lost X server ends the
        // hook's connection, not the process.
        x11::add_connection(dpy_);
        XSetIOErrorExitHandler(dpy_, on_io_error_exit, &broken_);
        int event, error;
        // 2.1 at least: the server hides raw events of a grabbed keyboard from 2.0 clients, and
        // a popup menu or a game holding the keyboard would then swallow the chord's release.
        int major = 2, minor = 2;
        if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error) ||
            XIQueryVersion(dpy_, &major, &minor) != Success) {
            close_display();
            throw Error(ErrorKind::hook,
                        "the X server has no XInput2, so the keyboard cannot be "
                        "watched");
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
        XSync(dpy_, False);
        if (pipe(wake_) != 0) {
            const int err = errno;
            close_display();
            throw OsError(err, "keyboard hook: pipe");
        }
    }

    void start() {
        thread_ = std::thread([this] {
            loop();
            // Removed from inside its own callback: nobody waits for this thread, which frees
            // the hook, its connection and its pipe itself.
            if (detached_) delete this;
        });
    }

    // Ends the thread. From the hook's own thread (a callback that removes its hook) the thread
    // cannot be waited for; it ends by itself after the callback has returned.
    void stop() {
        stopping_ = true;
        const char b = 1;
        [[maybe_unused]] auto n = write(wake_[1], &b, 1);
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
            detached_ = true;
        } else {
            thread_.join();
        }
    }

    bool detached() const { return detached_; }

    ~Hook() {
        close_display();
        if (wake_[0] >= 0) close(wake_[0]);
        if (wake_[1] >= 0) close(wake_[1]);
    }

  private:
    void close_display() {
        if (!dpy_) return;
        x11::remove_connection(dpy_);
        if (!broken_) XCloseDisplay(dpy_);
        dpy_ = nullptr;
    }

    void loop() {
        while (!stopping_ && !broken_) {
            if (XPending(dpy_) == 0) {
                pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
                if (stopping_) break;
                if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
                XEventsQueued(dpy_, QueuedAfterReading);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
            if (!XGetEventData(dpy_, &ev.xcookie)) continue;
            const int type = ev.xcookie.evtype;
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            const int keycode = raw->detail;
            XFreeEventData(dpy_, &ev.xcookie);
            if (type != XI_RawKeyPress && type != XI_RawKeyRelease) continue;
            deliver(KeyEvent{key_of(keysym_of(keycode), keycode),
                             type == XI_RawKeyPress ? KeyTransition::down : KeyTransition::up});
        }
    }

    // The keysym of the key's first level as the server has it now: keymaps change (our own
    // input sender remaps spare keycodes), and a cached copy could be out of date.
    unsigned long keysym_of(int keycode) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy_, KeyCode(keycode), 1, &per);
        if (!syms) return NoSymbol;
        const KeySym sym = per > 0 ? syms[0] : NoSymbol;
        XFree(syms);
        return sym;
    }

    void deliver(const KeyEvent& event) {
        if (stopping_) return;
        try {
            callback_(event);
        } catch (...) {
            if (!on_error_) return;
            try {
                on_error_(std::current_exception());
            } catch (...) {
                // The error callback failed too; the hook goes on regardless.
            }
        }
    }

    HookCallback callback_;
    ErrorCallback on_error_;
    Display* dpy_ = nullptr;
    int xi_opcode_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> broken_{false};
    bool detached_ = false;
    std::thread thread_;
};

class X11KeyboardHook final : public KeyboardHook {
  public:
    Handle install(HookCallback callback, bool /*suppress*/, ErrorCallback on_error) override {
        auto hook = std::make_unique<Hook>(std::move(callback), std::move(on_error));
        hook->open();
        hook->start();
        std::lock_guard g(mutex_);
        const Handle h = next_++;
        hooks_[h] = std::move(hook);
        return h;
    }

    void remove(Handle h) override {
        std::unique_ptr<Hook> hook;
        {
            std::lock_guard g(mutex_);
            auto it = hooks_.find(h);
            if (it == hooks_.end())
                throw Error(ErrorKind::hook, "no keyboard hook with handle " + std::to_string(h));
            hook = std::move(it->second);
            hooks_.erase(it);
        }
        hook->stop();
        // A thread that was not waited for still uses its hook, and deletes it when it ends.
        if (hook->detached()) hook.release();
    }

  private:
    std::mutex mutex_;
    std::map<Handle, std::unique_ptr<Hook>> hooks_;
    Handle next_ = 1;
};

}  // namespace

KeyboardHook& system_keyboard_hook() {
    static auto* hook = new X11KeyboardHook;
    return *hook;
}

}  // namespace voxmere::hotkey
