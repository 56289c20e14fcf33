#include "voxmere/text_injector.hpp"

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "text_injector_internal.hpp"
#include "voxmere/text.hpp"

namespace voxmere::output {
namespace {

struct BatchFailure {
    int code;
    std::string context;
};

bool is_unicode(const KeyInput& k) { return (k.dwFlags & KEYEVENTF_UNICODE) != 0; }
bool is_release(const KeyInput& k) { return (k.dwFlags & KEYEVENTF_KEYUP) != 0; }
bool same_key(const KeyInput& a, const KeyInput& b) {
    if (is_unicode(a) != is_unicode(b)) return false;
    return is_unicode(a) ? a.wScan == b.wScan : a.wVk == b.wVk;
}

// The releases of the keys that the inserted part of a batch pressed and did not release, the
// latest press first (the order a chord lets go in).
std::vector<KeyInput> releases_of_held_keys(std::span<const KeyInput> inserted) {
    std::vector<KeyInput> held;
    for (const KeyInput& k : inserted) {
        auto it = held.begin();
        while (it != held.end() && !same_key(*it, k)) ++it;
        if (is_release(k)) {
            if (it != held.end()) held.erase(it);
        } else if (it == held.end()) {
            held.push_back(k);
        }
    }
    std::vector<KeyInput> releases;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        releases.push_back(
            _kbd(it->wVk, it->wScan, (it->dwFlags & KEYEVENTF_UNICODE) | KEYEVENTF_KEYUP));
    return releases;
}

// Sends one batch. When it is not inserted in full, one attempt is made to release what its
// inserted part left pressed (a Ctrl held down would stick the user's keyboard), whose own
// outcome is ignored; the failure returned carries the code of the original batch.
std::optional<BatchFailure> deliver(InputSender& input, std::span<const KeyInput> batch) {
    if (batch.empty()) return std::nullopt;
    const InputSender::Result r = input.send(batch);
    if (r.inserted == batch.size()) return std::nullopt;
    BatchFailure failure{r.error_code, "SendInput inserted " + std::to_string(r.inserted) + " of " +
                                           std::to_string(batch.size()) + " key events"};
    if (r.inserted > 0 && r.inserted < batch.size()) {
        const auto releases = releases_of_held_keys(batch.first(r.inserted));
        if (!releases.empty()) {
            try {
                input.send(releases);
            } catch (...) {
                // Best effort only: the batch's own failure is what the caller must hear of.
            }
        }
    }
    return failure;
}

std::array<KeyInput, 2> vk_press_batch(std::uint16_t vk) {
    return {_kbd(vk, 0, 0), _kbd(vk, 0, KEYEVENTF_KEYUP)};
}

std::vector<KeyInput> vk_combo_batch(std::span<const std::uint16_t> vks_down,
                                     std::uint16_t vk_main) {
    std::vector<KeyInput> batch;
    batch.reserve(vks_down.size() * 2 + 2);
    for (std::uint16_t vk : vks_down) batch.push_back(_kbd(vk, 0, 0));
    batch.push_back(_kbd(vk_main, 0, 0));
    batch.push_back(_kbd(vk_main, 0, KEYEVENTF_KEYUP));
    for (auto it = vks_down.rbegin(); it != vks_down.rend(); ++it)
        batch.push_back(_kbd(*it, 0, KEYEVENTF_KEYUP));
    return batch;
}

std::vector<KeyInput> unicode_char_batch(char32_t ch) {
    constexpr std::uint32_t down = KEYEVENTF_UNICODE;
    constexpr std::uint32_t up = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    if (ch <= 0xFFFF) {
        const auto unit = static_cast<std::uint16_t>(ch);
        return {_kbd(0, unit, down), _kbd(0, unit, up)};
    }
    const char32_t v = ch - 0x10000;
    const auto high = static_cast<std::uint16_t>(0xD800 + (v >> 10));
    const auto low = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
    return {_kbd(0, high, down), _kbd(0, high, up), _kbd(0, low, down), _kbd(0, low, up)};
}

std::optional<BatchFailure> deliver_char(InputSender& input, char32_t ch) {
    if (ch == U'\n') return deliver(input, vk_press_batch(VK_RETURN));
    if (ch == U'\t') return deliver(input, vk_press_batch(VK_TAB));
    return deliver(input, unicode_char_batch(ch));
}

void raise_if_failed(const std::optional<BatchFailure>& failure) {
    if (failure) throw OsError(failure->code, failure->context);
}

void sleep_for(const Output& out, double seconds) {
    if (out.sleep) {
        out.sleep(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

constexpr std::array<std::uint16_t, 1> CTRL = {VK_CONTROL};

}  // namespace

Output system_facilities() {
    return Output{system_input_sender(), system_clipboard(), {}, &system_foreground_window()};
}

bool _input_blocked(const IntegrityLevels& levels) {
    if (levels.target_refused) return true;
    return levels.ours && levels.target && *levels.target > *levels.ours;
}

void _send_inputs(InputSender& input, std::span<const KeyInput> inputs) {
    raise_if_failed(deliver(input, inputs));
}
void _send_inputs(std::span<const KeyInput> inputs) { _send_inputs(system_input_sender(), inputs); }

void _vk_press(InputSender& input, std::uint16_t vk) { _send_inputs(input, vk_press_batch(vk)); }

void _vk_combo(InputSender& input, std::span<const std::uint16_t> vks_down, std::uint16_t vk_main) {
    _send_inputs(input, vk_combo_batch(vks_down, vk_main));
}

void _send_unicode_char(InputSender& input, char32_t ch) {
    _send_inputs(input, unicode_char_batch(ch));
}

void type_text(InputSender& input, std::string_view text, bool add_trailing_space) {
    if (text.empty()) return;
    std::u32string chars = utf8_to_utf32(text);
    if (add_trailing_space) chars.push_back(U' ');
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (auto failure = deliver_char(input, chars[i]))
            throw TypingError(failure->code, failure->context, i);
    }
}

void send_ctrl_z(InputSender& input) { _vk_combo(input, CTRL, VK_Z); }
void send_backspace(InputSender& input) { _vk_press(input, VK_BACK); }
void send_ctrl_v(InputSender& input) { _vk_combo(input, CTRL, VK_V); }

void type_text(const Output& out, std::string_view text, bool add_trailing_space) {
    type_text(out.input, text, add_trailing_space);
}
void send_ctrl_z(const Output& out) { send_ctrl_z(out.input); }
void send_backspace(const Output& out) { send_backspace(out.input); }
void send_ctrl_v(const Output& out) { send_ctrl_v(out.input); }

void type_text(std::string_view text, bool add_trailing_space) {
    type_text(system_input_sender(), text, add_trailing_space);
}
void send_ctrl_z() { send_ctrl_z(system_input_sender()); }
void send_backspace() { send_backspace(system_input_sender()); }
void send_ctrl_v() { send_ctrl_v(system_input_sender()); }

void paste_text_via_clipboard(const Output& out, std::string_view text) {
    const std::u16string units = utf8_to_utf16(text);
    std::optional<std::u16string> saved;
    try {
        saved = out.clipboard.get_text();
    } catch (...) {
        // An unreadable clipboard counts as one without text: the paste goes on.
        saved.reset();
    }
    out.clipboard.set_text(units, ClipboardHistory::excluded);
    send_ctrl_v(out.input);
    if (!saved) return;
    try {
        sleep_for(out, CLIPBOARD_RESTORE_DELAY_S);
        out.clipboard.set_text(*saved, ClipboardHistory::excluded);
    } catch (...) {
        // The dictation is already pasted; losing the old clipboard text is the lesser harm.
    }
}

void paste_text_via_clipboard(std::string_view text) {
    paste_text_via_clipboard(system_facilities(), text);
}

Delivery inject_text_with_fallback(const Output& out, std::string_view text,
                                   bool add_trailing_space) {
    if (text.empty()) return Delivery::typed;
    std::string rest(text);
    if (add_trailing_space) rest += ' ';
    if (out.foreground != nullptr && _input_blocked(out.foreground->integrity_levels())) {
        // Typing would vanish without a trace, and so would a paste. The user pastes it
        // instead, so it may go into the history like anything the user copies.
        out.clipboard.set_text(utf8_to_utf16(rest), ClipboardHistory::allowed);
        return Delivery::on_clipboard;
    }
    try {
        type_text(out, text, add_trailing_space);
        return Delivery::typed;
    } catch (const TypingError& e) {
        // The characters already typed stay in the window; paste only the remainder.
        const std::u32string chars = utf8_to_utf32(rest);
        rest = utf32_to_utf8(std::u32string_view(chars).substr(e.typed_chars()));
    } catch (...) {
        // Any other failure of typing: paste the whole text; a failure of the paste wins.
    }
    paste_text_via_clipboard(out, rest);
    return Delivery::typed;
}

Delivery inject_text_with_fallback(std::string_view text, bool add_trailing_space) {
    return inject_text_with_fallback(system_facilities(), text, add_trailing_space);
}

void leave_on_clipboard(const Output& out, std::string_view text) {
    // The user copies it on, like anything the user copies: the history may keep it.
    out.clipboard.set_text(utf8_to_utf16(text), ClipboardHistory::allowed);
}

void leave_on_clipboard(std::string_view text) { leave_on_clipboard(system_facilities(), text); }

}  // namespace voxmere::output
