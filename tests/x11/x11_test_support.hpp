// The X server of the tests (tests/support/xvfb.py) and a focused window that records the keys it
// receives.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "x11_key_text.hpp"

namespace voxmere::testing {

// The suites run only on the private X server that tests/support/xvfb.py starts for them (CTest
// runs them through it): never on someone's desktop, where the keys they type would land in
// that person's windows.
class PrivateDisplay : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv("VOXMERE_TEST_XVFB") == nullptr) {
            std::fprintf(stderr,
                         "run this suite through ctest or tests/support/xvfb.py -- <suite>\n");
            std::_Exit(2);
        }
    }
};
inline auto* const g_private_display = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// A mapped window with the input focus, which reads its events on a thread of its own as they
// come, like any live client. text() gives the key presses that arrived: characters as
// themselves, Return as "\n", Tab as "\t", BackSpace as "\b", and a key pressed with Ctrl as
// "^" followed by its character.
class RecordingWindow {
  public:
    RecordingWindow() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) throw std::runtime_error("cannot open the test display");
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(dpy_, win_, KeyPressMask | StructureNotifyMask);
        XMapWindow(dpy_, win_);
        for (;;) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == MapNotify) break;
        }
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        // Load the keymap now, as any client that has been running for a while has it: Xlib
        // loads it at the first lookup and would miss a change made while it does so.
        XkbKeycodeToKeysym(dpy_, 38, 0, 0);
        XSync(dpy_, False);
        reader_ = std::thread([this] { read_events(); });
    }
    ~RecordingWindow() {
        stop_ = true;
        reader_.join();
        XCloseDisplay(dpy_);
    }

    // What has arrived once nothing more has come for quiet.
    std::string text(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard g(mutex_);
            if (std::chrono::steady_clock::now() - last_ >= quiet) return text_;
        }
    }
    std::string pump() { return text(); }
    // What has arrived once at least as much as expected has (or 20 s have passed; a loaded
    // machine may leave the reader unscheduled for longer than the quiet time) and then
    // nothing more for a while, so that extra keys still show.
    std::string text_like(const std::string& expected) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard g(mutex_);
                if (text_.size() >= expected.size()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text();
    }

  private:
    void read_events() {
        while (!stop_) {
            if (XPending(dpy_) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
            } else if (ev.type == KeyPress) {
                const std::string s = describe_key(ev.xkey);
                // Ctrl+V pastes, as editors do: the CLIPBOARD is asked for its text now, and
                // what comes back is recorded as "[" text "]" after the "^v".
                if (s == "^v") {
                    XConvertSelection(dpy_, XInternAtom(dpy_, "CLIPBOARD", False),
                                      XInternAtom(dpy_, "UTF8_STRING", False),
                                      XInternAtom(dpy_, "PASTED", False), win_, ev.xkey.time);
                }
                std::lock_guard g(mutex_);
                text_ += s;
                last_ = std::chrono::steady_clock::now();
            } else if (ev.type == SelectionNotify) {
                std::string pasted = "[]";
                if (ev.xselection.property != None) {
                    Atom type;
                    int format;
                    unsigned long n, after;
                    unsigned char* data = nullptr;
                    XGetWindowProperty(dpy_, win_, ev.xselection.property, 0, 1 << 20, True,
                                       AnyPropertyType, &type, &format, &n, &after, &data);
                    pasted = "[" + std::string(reinterpret_cast<char*>(data), n) + "]";
                    XFree(data);
                }
                std::lock_guard g(mutex_);
                text_ += pasted;
                last_ = std::chrono::steady_clock::now();
            }
        }
    }

  public:
    Display* display() const { return dpy_; }

  private:
    Display* dpy_;
    Window win_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string text_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace voxmere::testing
