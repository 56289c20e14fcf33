#include "voxmere/hotkey_manager.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "voxmere/errors.hpp"

namespace voxmere::hotkey {
namespace {

// ASCII lower-casing is enough: the names tested below are ASCII, and no other character
// lower-cases to one of their letters as a single character.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

constexpr int RIGHT_CTRL_SCAN = 0x0E1D;  // 0x1D with the extended-key prefix
constexpr int RIGHT_SHIFT_SCAN = 0x36;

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

constexpr bool rows_follow_the_enum() {
    for (std::size_t i = 0; i < KEYS.size(); ++i)
        if (static_cast<std::size_t>(KEYS[i].key) != i) return false;
    return true;
}
static_assert(rows_follow_the_enum(), "row_of indexes KEYS by the key's value");

const KeyRow& row_of(Key key) { return KEYS[static_cast<std::size_t>(key)]; }

constexpr std::size_t MAX_CHORD_KEYS = 3;

// Before hooks reported keys, Right Ctrl and Right Shift were known by name and scan code; events
// that carry only those still count.
bool event_is(Key key, const KeyEvent& event) {
    if (event.key) return *event.key == key;
    if (key != Key::RightCtrl && key != Key::RightShift) return false;
    const std::string name = lower_ascii(event.name.value_or(std::string()));
    if (key == Key::RightCtrl)
        return name == "right ctrl" || name == "ctrl (right)" || event.scan_code == RIGHT_CTRL_SCAN;
    return name == "right shift" || name == "shift (right)" || event.scan_code == RIGHT_SHIFT_SCAN;
}

[[noreturn]] void bad_hotkey(const std::string& why) { throw Error("HotkeyError", why); }

}  // namespace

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
        if (std::find(keys.begin(), keys.end(), *key) != keys.end())
            bad_hotkey("names " + std::string(key_name(*key)) + " twice");
        keys.push_back(*key);
    }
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

RightCtrlRightShiftPTT::RightCtrlRightShiftPTT(std::function<void()> on_start_,
                                               std::function<void()> on_stop_,
                                               ErrorCallback on_error, KeyboardHook* hook,
                                               Hotkey hotkey_)
    : on_start(std::move(on_start_)),
      on_stop(std::move(on_stop_)),
      hotkey(std::move(hotkey_)),
      held(hotkey.keys.size(), false),
      _on_error(std::move(on_error)),
      _keyboard_hook(hook) {}

RightCtrlRightShiftPTT::~RightCtrlRightShiftPTT() {
    try {
        stop();
    } catch (...) {
        // Nothing can be reported from a destructor; the facility keeps the hook then.
    }
}

KeyboardHook& RightCtrlRightShiftPTT::_facility() {
    if (_keyboard_hook == nullptr) _keyboard_hook = &system_keyboard_hook();
    return *_keyboard_hook;
}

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
        _facility().remove(*_hook);
        _hook.reset();
    }
    _started = false;
}

void RightCtrlRightShiftPTT::restart() {
    std::lock_guard lock(_hook_mutex);
    if (!_started) return;
    if (_hook) {
        _facility().remove(*_hook);
        _hook.reset();
    }
    // No hook delivers now, so the flags are this thread's alone until the new one is in place.
    // A key held across the gap could otherwise start a recording with its partner's next press.
    const bool was_active = combo_active;
    std::fill(held.begin(), held.end(), false);
    chord_formed = false;
    combo_active = false;
    if (was_active && on_stop) {
        try {
            on_stop();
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

void RightCtrlRightShiftPTT::_handle_event(const KeyEvent& event) {
    const bool press = event.event_type == "down";
    const bool release = event.event_type == "up";
    if (!press && !release) return;

    bool ours = false;
    for (std::size_t k = 0; k < hotkey.keys.size(); ++k) {
        if (!event_is(hotkey.keys[k], event)) continue;
        held[k] = press;
        ours = true;
    }
    if (!ours) return;

    const bool all_held = std::all_of(held.begin(), held.end(), [](bool h) { return h; });
    // The flags change before the callback runs, so a failing callback leaves the chord's state
    // right for the events that follow.
    if (hotkey.mode == HotkeyMode::toggle) {
        // Each forming of the chord toggles once; auto-repeat and releases do nothing else.
        const bool formed_now = all_held && !chord_formed;
        chord_formed = all_held;
        if (!formed_now) return;
        combo_active = !combo_active;
        if (combo_active) {
            if (on_start) on_start();
        } else if (on_stop) {
            on_stop();
        }
        return;
    }
    if (all_held && !combo_active) {
        combo_active = true;
        if (on_start) on_start();
    } else if (combo_active && !all_held) {
        combo_active = false;
        if (on_stop) on_stop();
    }
}

}  // namespace voxmere::hotkey
