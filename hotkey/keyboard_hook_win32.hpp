// Internal to the Windows keyboard hook; exposed for its tests only.
#pragma once

#include <cstdint>

#include "voxmere/hotkey_manager.hpp"

namespace voxmere::hotkey {

// Turns one low-level keyboard event (KBDLLHOOKSTRUCT's vkCode, scanCode and flags, and the
// window message it came with) into the event the detector reads. Right Ctrl is named
// "right ctrl" with scan code 0xE1D, Right Shift "right shift" with 0x36; no other key gets
// either name or either scan code, and a VK_PACKET (Unicode) event carries neither name nor
// scan code, since its scan field holds a character.
KeyEvent _key_event_from_ll(std::uint32_t vk_code, std::uint32_t scan_code, std::uint32_t flags,
                            std::uintptr_t message);

}  // namespace voxmere::hotkey
