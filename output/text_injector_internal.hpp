// The key batches and the integrity test behind text_injector.hpp, reached by its tests.
#pragma once

#include <cstdint>
#include <span>

#include "voxmere/text_injector.hpp"

namespace voxmere::output {

// Whether the system would drop our synthetic input into the foreground window without a word:
// its process runs at a higher integrity level than ours, or denied us a look at its level,
// which only a more privileged one does. What cannot be told otherwise is typed into as usual.
bool _input_blocked(const IntegrityLevels& levels);

constexpr KeyInput _kbd(std::uint16_t vk = 0, std::uint16_t scan = 0, std::uint32_t flags = 0) {
    return KeyInput{vk, scan, flags};
}

// Sends inputs as one batch; an empty list sends nothing. A batch not inserted in full raises
// OsError with the sender's code, after one attempt to release the keys its inserted part
// pressed, so that no key stays held down.
void _send_inputs(InputSender& input, std::span<const KeyInput> inputs);
void _send_inputs(std::span<const KeyInput> inputs);

// vk pressed, then released, in one batch.
void _vk_press(InputSender& input, std::uint16_t vk);
// The modifiers pressed in order, vk_main pressed and released, the modifiers released in
// reverse order; one batch.
void _vk_combo(InputSender& input, std::span<const std::uint16_t> vks_down, std::uint16_t vk_main);
// One character as Unicode events: two for the BMP, four (both surrogates) above it.
void _send_unicode_char(InputSender& input, char32_t ch);

}  // namespace voxmere::output
