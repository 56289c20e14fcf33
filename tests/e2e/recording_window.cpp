// The end-to-end test's target window: takes the input focus and appends what it receives to a
// file, characters as themselves, Return as "\n", Tab as "\t", BackSpace as "\b" and a key
// pressed with Ctrl as "^" and its character. Usage: voxmere_e2e_window <output file>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>

namespace {

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string describe(XKeyEvent& key) {
    // The keysym as clients see it, with Shift and Caps Lock applied.
    KeySym sym = NoSymbol;
    char buf[16];
    XLookupString(&key, buf, sizeof buf, &sym, nullptr);
    if (IsModifierKey(sym)) return "";
    std::string out = (key.state & ControlMask) ? "^" : "";
    if (sym == XK_Return) return out + "\n";
    if (sym == XK_Tab) return out + "\t";
    if (sym == XK_BackSpace) return out + "\b";
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF))
        append_utf8(out, sym);
    else if ((sym & 0xFF000000UL) == 0x01000000UL)
        append_utf8(out, sym & 0xFFFFFF);
    else
        out += "<" + std::to_string(key.keycode) + ":" + std::to_string(sym) + ">";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    Display* dpy = XOpenDisplay(nullptr);
    if (!out || !dpy) return 1;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 200, 400, 200, 1, 0,
                                     WhitePixel(dpy, DefaultScreen(dpy)));
    XStoreName(dpy, win, "voxmere e2e target");
    XSelectInput(dpy, win, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapWindow(dpy, win);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify) break;
    }
    XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
    XkbKeycodeToKeysym(dpy, 38, 0, 0);  // load the keymap now, as a long-running client has it
    XSync(dpy, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
        } else if (ev.type == FocusOut && ev.xfocus.mode == NotifyNormal) {
            // Nobody else is to have the focus during the test (a popup menu grabs, which
            // leaves the focus where it is).
            XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
        } else if (ev.type == KeyPress) {
            const std::string s = describe(ev.xkey);
            std::fwrite(s.data(), 1, s.size(), out);
            std::fflush(out);
        }
    }
}
