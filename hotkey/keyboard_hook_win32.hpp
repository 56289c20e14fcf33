// Internal to the Windows keyboard hook; exposed for its tests only.
#pragma once

#include <cstdint>
#include <optional>

#include "voxmere/hotkey_manager.hpp"

namespace voxmere::hotkey {

// Turns one low-level keyboard event (KBDLLHOOKSTRUCT's vkCode, scanCode and flags, and the
// window message it came with) into the event the detector reads; nothing for a message other
// than a key's press or release, which no chord can use.
std::optional<KeyEvent> _key_event_from_ll(std::uint32_t vk_code, std::uint32_t scan_code,
                                           std::uint32_t flags, std::uintptr_t message);

}  // namespace voxmere::hotkey
