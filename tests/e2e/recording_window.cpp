// The end-to-end test's target window: takes the input focus and appends what it receives to a
// file, characters as themselves, Return as "\n", Tab as "\t", BackSpace as "\b" and a key
// pressed with Ctrl as "^" and its character. Usage: voxmere_e2e_window <output file>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>

#include "x11_key_text.hpp"

using voxmere::testing::describe_key;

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
            const std::string s = describe_key(ev.xkey);
            std::fwrite(s.data(), 1, s.size(), out);
            std::fflush(out);
        }
    }
}
