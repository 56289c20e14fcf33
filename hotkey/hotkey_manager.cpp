/*
 * Turns key names from the settings into a checked chord, and a stream of key events into start
 * and stop callbacks. One table, indexed by the key's enum value, serves name lookup, display text
 * and the modifier check. The detector installs a hook whose events update one held flag per chord
 * key; the flags and the mode then decide which callback runs. Installing and removing are
 * serialised by a mutex that event handling never takes, so the chord flags may be touched from
 * elsewhere only while no hook is installed.
 */
#include "voxmere/hotkey_manager.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "voxmere/errors.hpp"

namespace voxmere::hotkey {
namespace {

// One key's settings name, its display name in Hungarian, and whether it is a modifier, which
// parse_chord refuses as a chord of its own.
struct KeyRow {
    Key key;
    std::string_view name;
    std::string_view hungarian;
    bool modifier;
};

constexpr std::array<KeyRow, 23> KEYS{{
    {Key::LeftCtrl, "LeftCtrl", "bal Ctrl", true},
    {Key::RightCtrl, "RightCtrl", "jobb Ctrl", true},
    {Key::LeftShift, "LeftShift", "bal Shift", true},
    {Key::RightShift, "RightShift", "jobb Shift", true},
    {Key::LeftAlt, "LeftAlt", "bal Alt", true},
    {Key::RightAlt, "RightAlt", "jobb Alt (AltGr)", true},
    {Key::LeftWin, "LeftWin", "bal Windows", true},
    {Key::RightWin, "RightWin", "jobb Windows", true},
    {Key::F13, "F13", "F13", false},
    {Key::F14, "F14", "F14", false},
    {Key::F15, "F15", "F15", false},
    {Key::F16, "F16", "F16", false},
    {Key::F17, "F17", "F17", false},
    {Key::F18, "F18", "F18", false},
    {Key::F19, "F19", "F19", false},
    {Key::F20, "F20", "F20", false},
    {Key::F21, "F21", "F21", false},
    {Key::F22, "F22", "F22", false},
    {Key::F23, "F23", "F23", false},
    {Key::F24, "F24", "F24", false},
    {Key::Pause, "Pause", "Pause", false},
    {Key::ScrollLock, "ScrollLock", "Scroll Lock", false},
    {Key::Insert, "Insert", "Insert", false},
}};

// Runs at compile time, so a row added or moved out of step with the enum stops the build instead
// of giving keys each other's names.
constexpr bool rows_follow_the_enum() {
    for (std::size_t i = 0; i < KEYS.size(); ++i)
        if (static_cast<std::size_t>(KEYS[i].key) != i) return false;
    return true;
}
static_assert(rows_follow_the_enum(), "row_of indexes KEYS by the key's value");
static_assert(KEYS.size() == static_cast<std::size_t>(Key::Other),
              "every key but Other has a row, and Other comes last");

// Kept out of KEYS so that key_from_name, which searches only that table, cannot return
// Key::Other.
constexpr KeyRow OTHER_ROW{Key::Other, "Other", "mas billentyu", false};

// The enum value is the index: F13 is 8 and finds KEYS[8]. Other is 23, just past the last row,
// and gets OTHER_ROW, as would any larger value.
const KeyRow& row_of(Key key) {
    const auto i = static_cast<std::size_t>(key);
    return i < KEYS.size() ? KEYS[i] : OTHER_ROW;
}

// The message in parse_chord spells this limit out as "one to three"; change both together.
constexpr std::size_t MAX_CHORD_KEYS = 3;

// The messages passed in start with a verb and have no subject. Being noreturn lets parse_mode end
// with this call and no return value.
[[noreturn]] void bad_hotkey(const std::string& why) { throw Error(ErrorKind::hotkey, why); }

}  // namespace

// Matches exactly, including case. Copilot has no row of its own, so key_name turns it back into
// "F23".
std::optional<Key> key_from_name(std::string_view name) {
    if (name == "Copilot") return Key::F23;
    for (const KeyRow& row : KEYS)
        if (row.name == name) return row.key;
    return std::nullopt;
}

std::string_view key_name(Key key) { return row_of(key).name; }

std::string hotkey_text_hu(const std::vector<Key>& keys) {
    std::string text;
    for (const Key key : keys) {
        if (!text.empty()) text += " + ";
        text += row_of(key).hungarian;
    }
    return text;
}

std::vector<Key> parse_chord(const std::vector<std::string>& names) {
    if (names.empty() || names.size() > MAX_CHORD_KEYS)
        bad_hotkey("must name one to three keys held together, not " +
                   std::to_string(names.size()));
    std::vector<Key> keys;
    for (const std::string& name : names) {
        const std::optional<Key> key = key_from_name(name);
        if (!key) {
            std::string known;
            for (const KeyRow& row : KEYS)
                known += (known.empty() ? "" : ", ") + std::string(row.name);
            bad_hotkey("names an unknown key \"" + name + "\" (known: " + known + ", Copilot)");
        }
        // Compares keys, not names, so "Copilot" with "F23" is also refused, as F23 named twice.
        if (std::find(keys.begin(), keys.end(), *key) != keys.end())
            bad_hotkey("names " + std::string(key_name(*key)) + " twice");
        keys.push_back(*key);
    }
    // Only a lone modifier is refused; modifiers together pass, as Right Ctrl + Right Shift does.
    if (keys.size() == 1 && row_of(keys[0]).modifier)
        bad_hotkey("cannot be " + std::string(key_name(keys[0])) +
                   " alone: it is held while typing; add a second key or choose F13-F24, Pause, "
                   "ScrollLock or Insert");
    return keys;
}

HotkeyMode parse_mode(std::string_view mode) {
    if (mode == "hold") return HotkeyMode::hold;
    if (mode == "toggle") return HotkeyMode::toggle;
    bad_hotkey("must be \"hold\" or \"toggle\", not \"" + std::string(mode) + "\"");
}

// _held is sized from the member _hotkey, since the parameter has been moved from by then. This
// relies on _hotkey being declared before _held in the class.
RightCtrlRightShiftPTT::RightCtrlRightShiftPTT(std::function<void()> on_start,
                                               std::function<void()> on_stop,
                                               ErrorCallback on_error, KeyboardHook* hook,
                                               Hotkey hotkey)
    : _on_start(std::move(on_start)),
      _on_stop(std::move(on_stop)),
      _on_error(std::move(on_error)),
      _keyboard_hook(hook),
      _hotkey(std::move(hotkey)),
      _held(_hotkey.keys.size(), false) {}

RightCtrlRightShiftPTT::~RightCtrlRightShiftPTT() {
    try {
        stop();
    } catch (...) {
        // Nothing can be reported from a destructor; the facility keeps the hook then.
    }
}

// Looks the system facility up on first use, not at construction. Its callers hold _hook_mutex,
// which also guards this write.
KeyboardHook& RightCtrlRightShiftPTT::_facility() {
    if (_keyboard_hook == nullptr) _keyboard_hook = &system_keyboard_hook();
    return *_keyboard_hook;
}

// The callback captures this, so the object must outlive the hook. _hook is set only if install
// returns, so a throw leaves it empty.
void RightCtrlRightShiftPTT::_install() {
    _hook = _facility().install([this](const KeyEvent& event) { _handle_event(event); },
                                /*suppress=*/false, _on_error);
}

void RightCtrlRightShiftPTT::start() {
    std::lock_guard lock(_hook_mutex);
    if (_hook) return;
    _install();
    _started = true;
}

void RightCtrlRightShiftPTT::stop() {
    std::lock_guard lock(_hook_mutex);
    if (_hook) {
        // If remove throws, neither _hook nor _started has changed, so a later stop can try again
        // with the same handle.
        _facility().remove(*_hook);
        _hook.reset();
    }
    _started = false;
}

void RightCtrlRightShiftPTT::restart() {
    std::lock_guard lock(_hook_mutex);
    // _started, not _hook, decides here: after a failed _install the hook is empty but _started is
    // still true, so the next call skips the removal and installs.
    if (!_started) return;
    if (_hook) {
        _facility().remove(*_hook);
        _hook.reset();
    }
    // No hook delivers now, so the flags are this thread's alone until the new one is in place.
    // A key held across the gap could otherwise start a recording with its partner's next press.
    const bool was_active = _combo_active;
    std::fill(_held.begin(), _held.end(), false);
    _chord_formed = false;
    _combo_active = false;
    if (was_active && _on_stop) {
        try {
            // Runs with _hook_mutex held, so this callback must not call start, stop or restart,
            // which would lock the same mutex again.
            _on_stop();
        } catch (...) {
            try {
                if (_on_error) _on_error(std::current_exception());
            } catch (...) {
                // As from the hook: a failing error callback does not stop the new hook.
            }
        }
    }
    _install();
}

// Must not take _hook_mutex: stop and restart hold it while remove waits for a running callback,
// and each would wait for the other.
void RightCtrlRightShiftPTT::_handle_event(const KeyEvent& event) {
    const bool press = event.transition == KeyTransition::down;
    bool ours = false;
    for (std::size_t k = 0; k < _hotkey.keys.size(); ++k) {
        if (_hotkey.keys[k] != event.key) continue;
        _held[k] = press;
        ours = true;
    }
    if (!ours) return;

    const bool all_held = std::all_of(_held.begin(), _held.end(), [](bool h) { return h; });
    // The flags change before the callback runs, so a failing callback leaves the chord's state
    // right for the events that follow.
    if (_hotkey.mode == HotkeyMode::toggle) {
        // Each forming of the chord toggles once; auto-repeat and releases do nothing else.
        const bool formed_now = all_held && !_chord_formed;
        // Drops to false at the first release, which arms the next toggle. Ctrl down, Shift down
        // starts; a Shift repeat finds the flag set and returns; Shift up clears it; Shift down
        // again stops.
        _chord_formed = all_held;
        if (!formed_now) return;
        _combo_active = !_combo_active;
        if (_combo_active) {
            if (_on_start) _on_start();
        } else if (_on_stop) {
            _on_stop();
        }
        return;
    }
    // In hold mode _combo_active filters out repeats: a second down for a held key leaves all_held
    // true and neither branch runs. After a break, pressing the released key again starts anew,
    // even if the others never went up.
    if (all_held && !_combo_active) {
        _combo_active = true;
        if (_on_start) _on_start();
    } else if (_combo_active && !all_held) {
        _combo_active = false;
        if (_on_stop) _on_stop();
    }
}

}  // namespace voxmere::hotkey
