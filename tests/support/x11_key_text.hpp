// What a test window records of a key press, as the X11 tests and the end-to-end test read it:
// characters as themselves, Return as "\n", Tab as "\t", BackSpace as "\b", a key pressed with
// Ctrl as "^" followed by its character, and a modifier key alone as nothing.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <string>

#include "voxmere/text.hpp"

namespace voxmere::testing {

inline std::string describe_key(XKeyEvent& key) {
    // The keysym as clients see it, with Shift and Caps Lock applied.
    KeySym sym = NoSymbol;
    char buf[16];
    XLookupString(&key, buf, sizeof buf, &sym, nullptr);
    if (IsModifierKey(sym)) return "";
    std::string out = (key.state & ControlMask) ? "^" : "";
    if (sym == XK_Return) return out + "\n";
    if (sym == XK_Tab) return out + "\t";
    if (sym == XK_BackSpace) return out + "\b";
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
        append_utf8(out, static_cast<char32_t>(sym));
    } else if ((sym & 0xFF000000UL) == 0x01000000UL) {
        append_utf8(out, static_cast<char32_t>(sym & 0xFFFFFF));
    } else {
        // An unexpected key shows as its keycode and keysym, so that a failure tells them.
        out += "<" + std::to_string(key.keycode) + ":" + std::to_string(sym) + ">";
    }
    return out;
}

}  // namespace voxmere::testing
