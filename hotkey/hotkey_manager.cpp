#include "voxmere/hotkey_manager.hpp"

#include <string_view>
#include <utility>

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

}  // namespace

RightCtrlRightShiftPTT::RightCtrlRightShiftPTT(std::function<void()> on_start_,
                                               std::function<void()> on_stop_,
                                               ErrorCallback on_error, KeyboardHook* hook)
    : on_start(std::move(on_start_)),
      on_stop(std::move(on_stop_)),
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
    right_ctrl_down = false;
    right_shift_down = false;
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
    const std::string name = lower_ascii(event.name.value_or(std::string()));
    const std::optional<int> scan = event.scan_code;

    const bool is_right_ctrl =
        name == "right ctrl" || name == "ctrl (right)" || scan == RIGHT_CTRL_SCAN;
    const bool is_right_shift =
        name == "right shift" || name == "shift (right)" || scan == RIGHT_SHIFT_SCAN;
    if (!is_right_ctrl && !is_right_shift) return;

    const bool press = event.event_type == "down";
    const bool release = event.event_type == "up";
    if (!press && !release) return;

    if (is_right_ctrl) right_ctrl_down = press;
    if (is_right_shift) right_shift_down = press;

    const bool both_held = right_ctrl_down && right_shift_down;
    // The flag changes before the callback runs, so a failing callback leaves the chord's state
    // right for the events that follow.
    if (both_held && !combo_active) {
        combo_active = true;
        if (on_start) on_start();
    } else if (combo_active && !both_held) {
        combo_active = false;
        if (on_stop) on_stop();
    }
}

}  // namespace voxmere::hotkey
