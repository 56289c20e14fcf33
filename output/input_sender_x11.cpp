// X11 input sender: the key batches go out through XTest on a display connection of our own.
//
// A Unicode event types its character whatever the keyboard layout. A character that the active
// layout has on a key of its own, at the first level or at the Shift level, is typed on that key
// (with Left Shift where needed) while no modifier is held. Every other character goes out on a
// spare keycode (one with no keysym at all) that is mapped to the character's keysym for the
// event and restored afterwards. Clients look the keysym of a key event up only when they
// process it, which may be after we have sent it, so a spare keycode keeps its mapping for a
// while after its use, the spare keycodes are taken in turn, and an idle timer restores them.
// Line feed, tab, Backspace and the Ctrl chords are keys of the layout (Control_L for the
// generic Ctrl).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "voxmere/text_injector.hpp"
#include "voxmere/x11_error_registry.hpp"

namespace voxmere::output {
namespace {

using Clock = std::chrono::steady_clock;

// A spare keycode is not given another keysym sooner than this after its last use, so that a
// client slow to process the event still finds the character there.
constexpr auto SPARE_REUSE_GAP = std::chrono::milliseconds(60);
// Spare keycodes idle this long get their empty mapping back.
constexpr auto SPARE_RESTORE_AFTER = std::chrono::milliseconds(400);
constexpr std::size_t MAX_SPARES = 64;
// A key event goes out with the modifiers held at that moment. Right after the chord the user's
// hand may still be on Ctrl, which would turn the dictated letters into Ctrl shortcuts, so a
// batch waits (this long at most) for Ctrl, Alt and the logo key to be let go.
constexpr auto MODIFIER_WAIT = std::chrono::seconds(2);
constexpr unsigned SHORTCUT_MODIFIERS = ControlMask | Mod1Mask | Mod4Mask;
// Successive mapping changes are spaced this far apart. A client reloads the changed keys when
// it next looks a key up; Xlib drops a change notice that arrives while such a reload is under
// way, so a change right after another can leave a client with the old, empty key.
constexpr auto REMAP_INTERVAL = std::chrono::milliseconds(15);
// How long a copy of the layout's key table is trusted; a layout switch shows up in the state,
// which is read for every character, a new layout within this time.
constexpr auto LAYOUT_REFRESH = std::chrono::seconds(1);

void on_io_error_exit(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

// What a Unicode press went out on, so that its release goes to the same key.
struct Pressed {
    KeyCode code;
    bool shifted;
};

struct Spare {
    KeyCode code;
    KeySym sym = NoSymbol;  // what it is mapped to now; NoSymbol when restored
    Clock::time_point last_use{};
};

class X11InputSender final : public InputSender {
  public:
    Result send(std::span<const KeyInput> batch) override {
        std::unique_lock lock(mutex_);
        if (batch.empty()) return {0, 0};
        if (int err = ensure_connection(); err != 0) return {0, err};
        wait_for_shortcut_modifiers_up();
        std::size_t inserted = 0;
        std::optional<char16_t> high_surrogate;
        for (const KeyInput& in : batch) {
            const bool up = (in.dwFlags & KEYEVENTF_KEYUP) != 0;
            int err = 0;
            if (in.dwFlags & KEYEVENTF_UNICODE) {
                const char16_t unit = in.wScan;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // The pair types one character, at the press of its low half.
                    if (!up) high_surrogate = unit;
                } else {
                    char32_t cp = unit;
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        cp = high_surrogate
                                 ? 0x10000 + ((char32_t(*high_surrogate) - 0xD800) << 10) +
                                       (unit - 0xDC00)
                                 : 0xFFFD;
                    // The high half stays known until the low half's release, which must go to
                    // the key its press went to.
                    if (up) high_surrogate.reset();
                    err = unicode_event(cp, up);
                }
            } else {
                err = vk_event(in.wVk, up);
            }
            if (err != 0) {
                schedule_restore(lock);
                return {inserted, err};
            }
            ++inserted;
        }
        schedule_restore(lock);
        return {inserted, 0};
    }

  private:
    int ensure_connection() {
        if (dpy_ && !broken_) return 0;
        if (dpy_) return EIO;  // the X server went away; the connection cannot be used again
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return ECONNREFUSED;
        int ev, er, major, minor;
        if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) {
            XCloseDisplay(dpy);
            return ENOSYS;
        }
        // A lost X server ends our connection, not the process; an X error of our own
        // connection is recorded for the request that caused it.
        XSetIOErrorExitHandler(dpy, on_io_error_exit, &broken_);
        x11::add_connection(dpy,
                            [this](const XErrorEvent& error) { last_x_error_ = error.error_code; });
        // Our own events must not be held back by a grab of another client.
        XTestGrabControl(dpy, True);
        dpy_ = dpy;
        find_spares();
        restorer_ = std::thread([this] { restore_loop(); });
        restorer_.detach();
        return 0;
    }

    // Once a wait has run out, later batches go out at once until the modifiers are seen let
    // go: a user who keeps Ctrl held costs one wait, not one per character.
    void wait_for_shortcut_modifiers_up() {
        const auto deadline = Clock::now() + MODIFIER_WAIT;
        for (;;) {
            XkbStateRec state;
            if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return;
            if ((state.mods & SHORTCUT_MODIFIERS) == 0) {
                modifier_wait_ran_out_ = false;
                return;
            }
            if (modifier_wait_ran_out_) return;
            if (Clock::now() >= deadline) {
                modifier_wait_ran_out_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Keycodes with no keysym at any level and in no modifier.
    void find_spares() {
        int min_kc, max_kc, per;
        XDisplayKeycodes(dpy_, &min_kc, &max_kc);
        KeySym* map = XGetKeyboardMapping(dpy_, KeyCode(min_kc), max_kc - min_kc + 1, &per);
        XModifierKeymap* mods = XGetModifierMapping(dpy_);
        if (!map || !mods) {
            if (map) XFree(map);
            if (mods) XFreeModifiermap(mods);
            return;
        }
        // From the top: the high keycodes are the ones no keyboard has.
        for (int kc = max_kc; kc >= min_kc && spares_.size() < MAX_SPARES; --kc) {
            const KeySym* syms = map + (kc - min_kc) * per;
            if (std::any_of(syms, syms + per, [](KeySym s) { return s != NoSymbol; })) continue;
            bool in_modifier = false;
            for (int i = 0; i < 8 * mods->max_keypermod; ++i)
                if (mods->modifiermap[i] == kc) in_modifier = true;
            if (!in_modifier) spares_.push_back({KeyCode(kc)});
        }
        XFree(map);
        XFreeModifiermap(mods);
    }

    // Sends one fake key event and waits for the server, so that an error is seen at its event.
    // The events this connection receives (a MappingNotify for every remap) are of no use to
    // us and are discarded, so that they do not pile up.
    int fake(KeyCode code, bool up) {
        last_x_error_ = 0;
        XTestFakeKeyEvent(dpy_, code, up ? False : True, CurrentTime);
        XSync(dpy_, True);
        if (broken_) return EIO;
        return last_x_error_ ? EPROTO : 0;
    }

    int map_spare(Spare& s, KeySym sym) {
        KeySym syms[2] = {sym, sym};  // both levels: Shift makes no difference
        std::this_thread::sleep_until(last_remap_ + REMAP_INTERVAL);
        last_remap_ = Clock::now();
        last_x_error_ = 0;
        XChangeKeyboardMapping(dpy_, s.code, 2, syms, 1);
        XSync(dpy_, True);
        if (broken_) return EIO;
        if (last_x_error_) return EPROTO;
        s.sym = sym;
        return 0;
    }

    static KeySym keysym_for(char32_t cp) {
        if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return KeySym(cp);
        return KeySym(0x01000000 | cp);
    }

    // The key of the active layout group that gives sym with no modifier, or with Shift alone.
    std::optional<Pressed> layout_key(KeySym sym) {
        const auto now = Clock::now();
        if (!layout_ || now - layout_time_ > LAYOUT_REFRESH) {
            if (layout_) XkbFreeKeyboard(layout_, 0, True);
            layout_ = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
            layout_time_ = now;
        }
        XkbStateRec state;
        if (!layout_ || XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        // Num Lock (Mod2) only touches the keypad, which no character is looked for on.
        if (state.mods & ~Mod2Mask) return std::nullopt;
        for (int kc = layout_->min_key_code; kc <= layout_->max_key_code; ++kc) {
            if (std::any_of(spares_.begin(), spares_.end(),
                            [&](const Spare& s) { return s.code == kc; }))
                continue;
            const int groups = XkbKeyNumGroups(layout_, kc);
            if (groups == 0) continue;
            const int group = state.group < groups ? state.group : 0;
            const int width = XkbKeyGroupWidth(layout_, kc, group);
            if (width > 0 && XkbKeySymEntry(layout_, kc, 0, group) == sym)
                return Pressed{KeyCode(kc), false};
            if (width > 1 && XkbKeySymEntry(layout_, kc, 1, group) == sym) {
                const XkbKeyTypePtr type = XkbKeyKeyType(layout_, kc, group);
                for (int i = 0; i < type->map_count; ++i)
                    if (type->map[i].active && type->map[i].level == 1 &&
                        type->map[i].mods.mask == ShiftMask)
                        return Pressed{KeyCode(kc), true};
            }
        }
        return std::nullopt;
    }

    int unicode_event(char32_t cp, bool up) {
        if (up) {
            // The release goes to the key the press went to.
            auto it = pressed_.find(cp);
            if (it == pressed_.end()) return 0;
            const Pressed p = it->second;
            pressed_.erase(it);
            for (Spare& s : spares_)
                if (s.code == p.code) s.last_use = Clock::now();
            int err = fake(p.code, true);
            if (p.shifted && err == 0) err = fake(shift_code_, true);
            return err;
        }
        KeySym sym = keysym_for(cp);
        if (shift_code_ == 0) shift_code_ = XKeysymToKeycode(dpy_, XK_Shift_L);
        if (auto key = layout_key(sym); key && (!key->shifted || shift_code_ != 0)) {
            if (key->shifted)
                if (int err = fake(shift_code_, false)) return err;
            pressed_[cp] = *key;
            return fake(key->code, false);
        }
        // Caps Lock makes clients upper-case a Latin-1 letter of any key; its Unicode keysym
        // is taken as it is.
        XkbStateRec state;
        if (sym < 0x100 && XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success &&
            (state.mods & LockMask)) {
            KeySym lower, upper;
            XConvertCase(sym, &lower, &upper);
            if (lower != upper) sym = KeySym(0x01000000 | cp);
        }
        if (spares_.empty()) return ENOSPC;
        auto it = std::find_if(spares_.begin(), spares_.end(),
                               [&](const Spare& s) { return s.sym == sym; });
        if (it == spares_.end()) {
            it = std::min_element(
                spares_.begin(), spares_.end(),
                [](const Spare& a, const Spare& b) { return a.last_use < b.last_use; });
            const auto ready_at = it->last_use + SPARE_REUSE_GAP;
            if (it->sym != NoSymbol && Clock::now() < ready_at)
                std::this_thread::sleep_until(ready_at);
            if (int err = map_spare(*it, sym)) return err;
        }
        it->last_use = Clock::now();
        pressed_[cp] = Pressed{it->code, false};
        return fake(it->code, false);
    }

    // A key of the current keymap for sym; a spare keycode is mapped to it when the layout has
    // none (a Cyrillic layout has no Latin letters, for instance).
    int keycode_for(KeySym sym, KeyCode& code) {
        code = XKeysymToKeycode(dpy_, sym);
        if (code != 0) return 0;
        auto it = std::find_if(spares_.begin(), spares_.end(),
                               [&](const Spare& s) { return s.sym == sym; });
        if (it == spares_.end()) {
            if (spares_.empty()) return ENOSPC;
            it = std::min_element(
                spares_.begin(), spares_.end(),
                [](const Spare& a, const Spare& b) { return a.last_use < b.last_use; });
            if (int err = map_spare(*it, sym)) return err;
        }
        it->last_use = Clock::now();
        code = it->code;
        return 0;
    }

    static KeySym keysym_for_vk(std::uint16_t vk) {
        switch (vk) {
            case VK_BACK:
                return XK_BackSpace;
            case VK_TAB:
                return XK_Tab;
            case VK_RETURN:
                return XK_Return;
            case VK_CONTROL:
                return XK_Control_L;
            case 0x10:
                return XK_Shift_L;
            case 0x12:
                return XK_Alt_L;
            case 0x1B:
                return XK_Escape;
            case 0x20:
                return XK_space;
            case 0x2E:
                return XK_Delete;
            default:
                break;
        }
        if (vk >= 'A' && vk <= 'Z') return KeySym(vk - 'A' + 'a');
        if (vk >= '0' && vk <= '9') return KeySym(vk);
        return NoSymbol;
    }

    int vk_event(std::uint16_t vk, bool up) {
        const KeySym sym = keysym_for_vk(vk);
        if (sym == NoSymbol) return EINVAL;
        KeyCode code;
        if (int err = keycode_for(sym, code)) return err;
        return fake(code, up);
    }

    void schedule_restore(std::unique_lock<std::mutex>&) {
        restore_due_ = Clock::now() + SPARE_RESTORE_AFTER;
        wake_.notify_one();
    }

    void restore_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!restore_due_) {
                wake_.wait(lock);
                continue;
            }
            if (wake_.wait_until(lock, *restore_due_) != std::cv_status::timeout) continue;
            if (Clock::now() < *restore_due_) continue;
            restore_due_.reset();
            if (broken_) continue;
            for (Spare& s : spares_) {
                if (s.sym == NoSymbol) continue;
                KeySym none[2] = {NoSymbol, NoSymbol};
                XChangeKeyboardMapping(dpy_, s.code, 2, none, 1);
                s.sym = NoSymbol;
            }
            XSync(dpy_, True);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Display* dpy_ = nullptr;
    bool broken_ = false;
    // The code of the last X error on dpy_, set by the error registry's route.
    std::atomic<int> last_x_error_{0};
    std::vector<Spare> spares_;
    std::optional<Clock::time_point> restore_due_;
    XkbDescPtr layout_ = nullptr;
    Clock::time_point layout_time_{};
    KeyCode shift_code_ = 0;
    Clock::time_point last_remap_{};
    bool modifier_wait_ran_out_ = false;
    std::map<char32_t, Pressed> pressed_;
    std::thread restorer_;
};

}  // namespace

InputSender& system_input_sender() {
    // Never destroyed: the restore thread may still hold it when the process ends.
    static auto* sender = new X11InputSender;
    return *sender;
}

}  // namespace voxmere::output
