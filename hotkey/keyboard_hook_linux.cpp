// Stand-in used where the build has no X11 keyboard hook: the chord is simply unavailable, and
// installing says so clearly instead of failing silently.
#include "voxmere/errors.hpp"
#include "voxmere/hotkey_manager.hpp"

namespace voxmere::hotkey {
namespace {

class UnavailableKeyboardHook final : public KeyboardHook {
public:
    Handle install(HookCallback, bool, ErrorCallback) override {
        throw Error("HookError",
                    "no system-wide keyboard hook in this build (it needs the X11 keyboard "
                    "hook), so the Right Ctrl + Right Shift chord is not available");
    }
    void remove(Handle h) override {
        throw Error("HookError", "no keyboard hook with handle " + std::to_string(h));
    }
};

}  // namespace

KeyboardHook& system_keyboard_hook() {
    static UnavailableKeyboardHook hook;
    return hook;
}

}  // namespace voxmere::hotkey
