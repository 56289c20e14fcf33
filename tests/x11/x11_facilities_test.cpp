// The X11 facilities against a real X server (the tests' private Xvfb): typing into a focused
// window, the CLIPBOARD selection between two clients, and the XInput2 keyboard hook.
// GoogleTest comes before Xlib, whose None and Bool macros clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voxmere/hotkey_manager.hpp"
#include "voxmere/text.hpp"
#include "voxmere/text_injector.hpp"
#include "x11_test_support.hpp"

namespace vo = voxmere::output;
namespace vh = voxmere::hotkey;
using namespace std::chrono_literals;

namespace {

// Another X client on its own connection: reads and owns the CLIPBOARD like any other program.
class OtherClient {
  public:
    OtherClient() : dpy_(XOpenDisplay(nullptr)) {
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        prop_ = XInternAtom(dpy_, "OTHER_PROP", False);
    }
    ~OtherClient() { XCloseDisplay(dpy_); }

    // The CLIPBOARD as UTF-8 text, or nullopt when no answer comes.
    std::optional<std::string> read_clipboard() {
        XConvertSelection(dpy_, clipboard_, utf8_, prop_, win_, CurrentTime);
        XFlush(dpy_);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < deadline) {
            XEvent ev;
            if (!XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev)) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (ev.xselection.property == None) return std::nullopt;
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            XGetWindowProperty(dpy_, win_, prop_, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                               &n, &after, &data);
            std::string text(reinterpret_cast<char*>(data), n);
            XFree(data);
            return text;
        }
        return std::nullopt;
    }

    // Takes the CLIPBOARD and serves text (or, with answer false, never answers) on a thread
    // until the object goes away.
    void own_clipboard(std::string text, bool answer = true) {
        XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
        XSync(dpy_, False);
        serving_ = std::thread([this, text = std::move(text), answer] {
            while (!stop_) {
                XEvent ev;
                if (!next_request(ev)) {
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                if (!answer) continue;
                const XSelectionRequestEvent& req = ev.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = req.requestor;
                reply.selection = req.selection;
                reply.target = req.target;
                reply.time = req.time;
                reply.property = None;
                if (req.target == utf8_) {
                    XChangeProperty(dpy_, req.requestor, req.property, utf8_, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    int(text.size()));
                    reply.property = req.property;
                }
                XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                XFlush(dpy_);
            }
        });
    }

    void stop_serving() {
        stop_ = true;
        if (serving_.joinable()) serving_.join();
    }

  private:
    bool next_request(XEvent& ev) { return XCheckTypedEvent(dpy_, SelectionRequest, &ev); }

    Display* dpy_;
    Window win_;
    Atom clipboard_, utf8_, prop_;
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

// Key events collected by a hook callback.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<vh::KeyEvent> events;
    void add(const vh::KeyEvent& e) {
        std::lock_guard g(m);
        events.push_back(e);
        cv.notify_all();
    }
    // Waits until at least that many events have come (20 s at most: a loaded machine may be
    // slow to run the hook's thread) and nothing more arrives for a while; returns what came.
    std::vector<vh::KeyEvent> settle(std::size_t at_least = 0) {
        std::unique_lock l(m);
        cv.wait_for(l, 20s, [&] { return events.size() >= at_least; });
        std::size_t n;
        do {
            n = events.size();
            cv.wait_for(l, 300ms);
        } while (events.size() != n);
        return events;
    }
};

void fake_key(Display* dpy, KeySym sym, bool press) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press, CurrentTime);
    XSync(dpy, False);
}

std::string show(const vh::KeyEvent& e) {
    return std::string(vh::key_name(e.key)) +
           (e.transition == vh::KeyTransition::down ? " down" : " up");
}
std::vector<std::string> show(const std::vector<vh::KeyEvent>& events) {
    std::vector<std::string> v;
    for (const vh::KeyEvent& e : events) v.push_back(show(e));
    return v;
}

}  // namespace

// Unicode characters reach the window whatever the keymap holds (ő and the emoji are on no key
// of the server's layout), line feed as Return and tab as Tab; Ctrl+Z and Backspace as keys.
TEST(X11InputSender, TypesTextAndKeyCommandsIntoTheFocusedWindow) {
    voxmere::testing::RecordingWindow window;
    vo::type_text("Szia, ő😀\n\tx");
    vo::send_ctrl_z();
    vo::send_backspace();
    const std::string expected = "Szia, ő😀\n\tx ^z\b";
    EXPECT_EQ(window.text_like(expected), expected);
}

// More distinct characters than there are spare keycodes: each still arrives as itself, which
// fails when a spare keycode is remapped before the window has looked its keysym up.
TEST(X11InputSender, ManyDistinctCharactersArriveIntact) {
    voxmere::testing::RecordingWindow window;
    const std::string text = "árvíztűrő tükörfúrógép ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP ÆØÅ ßçñ αβγ абв";
    vo::type_text(text, false);
    EXPECT_EQ(window.text_like(text), text);
}

// Typing that starts while the user still holds Right Ctrl (Shift let go first ends the chord)
// waits for Ctrl to be let go, instead of sending Ctrl shortcuts; Shift held makes no difference.
TEST(X11InputSender, WaitsForCtrlToBeLetGoAndIgnoresShift) {
    voxmere::testing::RecordingWindow window;
    Display* dpy = XOpenDisplay(nullptr);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_R), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Shift_R), True, CurrentTime);
    XSync(dpy, False);
    std::thread typist([] { vo::type_text("Sa ő"); });
    std::this_thread::sleep_for(300ms);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_R), False, CurrentTime);
    XSync(dpy, False);
    typist.join();
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Shift_R), False, CurrentTime);
    XCloseDisplay(dpy);
    EXPECT_EQ(window.text_like("Sa ő "), "Sa ő ");
}

// Caps Lock on: letters keep the case they were dictated in, as Unicode key events do on
// Windows, whether or not the layout has them.
TEST(X11InputSender, CapsLockChangesNoLetter) {
    voxmere::testing::RecordingWindow window;
    Display* dpy = XOpenDisplay(nullptr);
    const auto caps = [&] {
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Caps_Lock), True, CurrentTime);
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Caps_Lock), False, CurrentTime);
        XSync(dpy, False);
    };
    caps();
    vo::type_text("Sa őŐ éÉ");
    const std::string expected = "Sa őŐ éÉ ";
    const std::string received = window.text_like(expected);
    caps();
    XCloseDisplay(dpy);
    EXPECT_EQ(received, expected);
}

// The batch semantics: an empty batch inserts nothing and fails nothing; an event the sender
// cannot carry out ends the batch there, with the events before it inserted and an error code.
TEST(X11InputSender, ReportsHowManyEventsWentOutAndWhy) {
    auto& sender = vo::system_input_sender();
    EXPECT_EQ(sender.send({}).inserted, 0u);
    const vo::KeyInput batch[] = {
        vo::KeyInput{0, u'a', vo::KEYEVENTF_UNICODE},
        vo::KeyInput{0, u'a', vo::KEYEVENTF_UNICODE | vo::KEYEVENTF_KEYUP},
        vo::KeyInput{0xFF, 0, 0}};
    voxmere::testing::RecordingWindow window;
    const auto r = sender.send(batch);
    EXPECT_EQ(r.inserted, 2u);
    EXPECT_NE(r.error_code, 0);
    EXPECT_EQ(window.text_like("a"), "a");
}

// A text set stays on the CLIPBOARD after the call returns and another client reads it; a text
// another client owns is read back; an owner that never answers counts as a busy clipboard.
TEST(X11Clipboard, SetsReadsAndGivesUpOnSilentOwners) {
    auto& clipboard = vo::system_clipboard();
    EXPECT_EQ(clipboard.get_text(), std::nullopt);  // nobody owns it on a fresh server

    const std::u16string units = voxmere::utf8_to_utf16("Jó reggelt 😀");
    clipboard.set_text(units, vo::ClipboardHistory::excluded);
    EXPECT_EQ(clipboard.get_text(), units);
    {
        OtherClient other;
        EXPECT_EQ(other.read_clipboard(), std::optional<std::string>("Jó reggelt 😀"));
    }
    {
        OtherClient other;
        other.own_clipboard("külső szöveg");
        EXPECT_EQ(clipboard.get_text(), voxmere::utf8_to_utf16("külső szöveg"));
        other.stop_serving();
    }
    {
        OtherClient other;
        other.own_clipboard("never sent", false);
        EXPECT_EQ(clipboard.get_text(), std::nullopt);
        other.stop_serving();
    }
    // Taking it back after another client had it works as the first time did.
    clipboard.set_text(u"", vo::ClipboardHistory::excluded);
    EXPECT_EQ(clipboard.get_text(), std::u16string());
}

// The paste fallback over X11: the focused window asks for the CLIPBOARD when it handles
// Ctrl+V and gets the dictated text; the user's text is back on the clipboard afterwards.
TEST(X11Clipboard, PastesIntoTheFocusedWindowAndPutsTheOldTextBack) {
    voxmere::testing::RecordingWindow window;
    auto& clipboard = vo::system_clipboard();
    clipboard.set_text(u"a felhasználó szövege", vo::ClipboardHistory::excluded);
    vo::paste_text_via_clipboard("Jó napot ");
    EXPECT_EQ(window.text_like("^v[Jó napot ]"), "^v[Jó napot ]");
    OtherClient other;
    EXPECT_EQ(other.read_clipboard(), std::optional<std::string>("a felhasználó szövege"));
}

// The hook sees keys pressed through XTest by another client (as the user's keyboard would be),
// reports Right Ctrl and Right Shift as themselves, and never lets the keys our own sender
// synthesises pass for either: the digit 6 and U+0E1D carry those keys' scan codes on Windows,
// and Ctrl+Z uses a Ctrl key.
TEST(X11KeyboardHook, ReportsTheChordKeysAndNeverOurOwnKeys) {
    auto& hook = vh::system_keyboard_hook();
    Recorder rec;
    const auto h = hook.install([&](const vh::KeyEvent& e) { rec.add(e); }, false, {});
    voxmere::testing::RecordingWindow window;  // our keys go somewhere harmless

    Display* dpy = XOpenDisplay(nullptr);
    fake_key(dpy, XK_Control_R, true);
    fake_key(dpy, XK_Shift_R, true);
    fake_key(dpy, XK_Shift_R, false);
    fake_key(dpy, XK_Control_R, false);
    auto events = rec.settle(4);
    EXPECT_EQ(show(events), (std::vector<std::string>{"RightCtrl down", "RightShift down",
                                                      "RightShift up", "RightCtrl up"}));

    const std::size_t before = events.size();
    vo::type_text("6\u0E1D\u0036", true);
    vo::send_ctrl_z();
    vo::send_ctrl_v();
    vo::send_backspace();
    events = rec.settle(before + 18);
    EXPECT_GE(events.size(), before + 18);  // every synthesised key was seen
    for (std::size_t i = before; i < events.size(); ++i) {
        EXPECT_NE(events[i].key, vh::Key::RightCtrl) << i;
        EXPECT_NE(events[i].key, vh::Key::RightShift) << i;
    }
    hook.remove(h);
    XCloseDisplay(dpy);
    window.pump();
}

// A callback that throws hands its error to on_error and the hook goes on; after remove the
// callback is never called again, and an unknown handle is refused.
TEST(X11KeyboardHook, SurvivesThrowingCallbacksAndStopsAtRemove) {
    auto& hook = vh::system_keyboard_hook();
    Recorder rec;
    std::atomic<int> errors{0};
    const auto h = hook.install(
        [&](const vh::KeyEvent& e) {
            rec.add(e);
            throw std::runtime_error("callback failed");
        },
        false, [&](std::exception_ptr) { ++errors; });
    Display* dpy = XOpenDisplay(nullptr);
    fake_key(dpy, XK_Shift_R, true);
    fake_key(dpy, XK_Shift_R, false);
    EXPECT_EQ(rec.settle(2).size(), 2u);
    EXPECT_EQ(errors.load(), 2);

    hook.remove(h);
    fake_key(dpy, XK_Shift_R, true);
    fake_key(dpy, XK_Shift_R, false);
    EXPECT_EQ(rec.settle().size(), 2u);
    EXPECT_THROW(hook.remove(h), voxmere::Error);
    XCloseDisplay(dpy);
}

// A popup menu or a game that grabs the keyboard must not hide the chord's release from the
// hook, or the recording would run on after the keys are let go.
TEST(X11KeyboardHook, SeesTheKeysWhileAnotherClientGrabsTheKeyboard) {
    auto& hook = vh::system_keyboard_hook();
    Recorder rec;
    const auto h = hook.install([&](const vh::KeyEvent& e) { rec.add(e); }, false, {});

    Display* grabber = XOpenDisplay(nullptr);
    const Window win =
        XCreateSimpleWindow(grabber, DefaultRootWindow(grabber), 0, 0, 50, 50, 0, 0, 0);
    XSelectInput(grabber, win, StructureNotifyMask);
    XMapWindow(grabber, win);
    for (XEvent ev; XNextEvent(grabber, &ev), ev.type != MapNotify;) {
    }
    ASSERT_EQ(XGrabKeyboard(grabber, win, False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(grabber, False);

    Display* dpy = XOpenDisplay(nullptr);
    fake_key(dpy, XK_Control_R, true);
    fake_key(dpy, XK_Shift_R, true);
    fake_key(dpy, XK_Shift_R, false);
    fake_key(dpy, XK_Control_R, false);
    const auto events = rec.settle(4);
    XUngrabKeyboard(grabber, CurrentTime);
    XCloseDisplay(grabber);
    hook.remove(h);
    XCloseDisplay(dpy);

    EXPECT_EQ(show(events), (std::vector<std::string>{"RightCtrl down", "RightShift down",
                                                      "RightShift up", "RightCtrl up"}));
}

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A hook removed from inside its own callback cannot be waited for; its thread must still give
// back the display connection (to which the server would go on sending every key) and its pipe.
TEST(X11KeyboardHook, HookRemovedFromItsCallbackGivesBackItsConnection) {
    auto& hook = vh::system_keyboard_hook();
    Display* dpy = XOpenDisplay(nullptr);
    const std::size_t baseline = open_fds();
    std::atomic<vh::KeyboardHook::Handle> handle{0};
    std::atomic<int> calls{0};
    handle = hook.install(
        [&](const vh::KeyEvent&) {
            if (calls++ == 0) {
                while (handle == 0) std::this_thread::yield();
                hook.remove(handle);
            }
        },
        false, {});
    EXPECT_GT(open_fds(), baseline);
    fake_key(dpy, XK_Shift_R, true);
    fake_key(dpy, XK_Shift_R, false);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (open_fds() != baseline && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open_fds(), baseline);
    EXPECT_EQ(calls.load(), 1);
    XCloseDisplay(dpy);
}

// The whole chord detector over the real hook: one start and one stop per hold.
TEST(X11KeyboardHook, DrivesTheChordDetector) {
    std::atomic<int> starts{0}, stops{0};
    vh::RightCtrlRightShiftPTT ptt([&] { ++starts; }, [&] { ++stops; });
    ptt.start();
    Display* dpy = XOpenDisplay(nullptr);
    fake_key(dpy, XK_Shift_R, true);
    fake_key(dpy, XK_Control_R, true);
    fake_key(dpy, XK_Control_R, true);  // a repeat
    fake_key(dpy, XK_Control_R, false);
    fake_key(dpy, XK_Shift_R, false);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (stops.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ptt.stop();
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(stops.load(), 1);
    XCloseDisplay(dpy);
}

// Catches a chord key that the X11 hook does not report as itself (AltGr must be Right Alt, the
// evdev keycodes of F13-F24 carry XF86 keysyms), and a chosen chord in toggle mode over the real
// hook: one start at the first forming, one stop at the second, none at the releases.
TEST(X11KeyboardHook, ReportsTheChordKeysAndDrivesAChosenChordInToggleMode) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const struct {
        KeySym sym;
        vh::Key key;
    } keys[] = {
        {XK_Control_L, vh::Key::LeftCtrl}, {XK_Control_R, vh::Key::RightCtrl},
        {XK_Shift_L, vh::Key::LeftShift},  {XK_Shift_R, vh::Key::RightShift},
        {XK_Alt_L, vh::Key::LeftAlt},      {XK_Super_L, vh::Key::LeftWin},
        {XK_Pause, vh::Key::Pause},        {XK_Scroll_Lock, vh::Key::ScrollLock},
        {XK_Insert, vh::Key::Insert},      {XK_ISO_Level3_Shift, vh::Key::RightAlt},
    };
    Recorder seen;
    auto& hook = vh::system_keyboard_hook();
    const auto handle = hook.install([&](const vh::KeyEvent& e) { seen.add(e); }, false, {});
    std::vector<std::string> expected;
    for (const auto& k : keys) {
        const KeyCode code = XKeysymToKeycode(dpy, k.sym);
        if (code == 0) continue;  // not on this server's keymap
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XSync(dpy, False);
        expected.push_back(std::string(vh::key_name(k.key)));
        expected.push_back(std::string(vh::key_name(k.key)));
    }
    // The evdev keycode of F23, whatever keysym the keymap gives it.
    XTestFakeKeyEvent(dpy, 201, True, CurrentTime);
    XTestFakeKeyEvent(dpy, 201, False, CurrentTime);
    XSync(dpy, False);
    const std::vector<vh::KeyEvent> events = seen.settle(expected.size());
    hook.remove(handle);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < events.size() && i < expected.size(); ++i)
        got.push_back(std::string(vh::key_name(events[i].key)));
    EXPECT_EQ(got, expected);
    EXPECT_GE(expected.size(), 14u) << "too few chord keys on the server's keymap to judge";
    if (events.size() == expected.size() + 2) {
        const unsigned long f23 = XkbKeycodeToKeysym(dpy, 201, 0, 0);
        if (f23 == XK_F23 || (f23 >> 16) == 0x1008) {
            EXPECT_EQ(events.back().key, vh::Key::F23);
        }
    }

    std::atomic<int> starts{0}, stops{0};
    vh::RightCtrlRightShiftPTT ptt(
        [&] { ++starts; }, [&] { ++stops; }, {}, nullptr,
        vh::Hotkey{{vh::Key::LeftCtrl, vh::Key::Pause}, vh::HotkeyMode::toggle});
    ptt.start();
    for (int round = 0; round < 2; ++round) {
        fake_key(dpy, XK_Control_L, true);
        fake_key(dpy, XK_Pause, true);
        fake_key(dpy, XK_Pause, true);  // a repeat
        fake_key(dpy, XK_Pause, false);
        fake_key(dpy, XK_Control_L, false);
        // The default chord does nothing here.
        fake_key(dpy, XK_Control_R, true);
        fake_key(dpy, XK_Shift_R, true);
        fake_key(dpy, XK_Shift_R, false);
        fake_key(dpy, XK_Control_R, false);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (stops.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    ptt.stop();
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(stops.load(), 1);
    XCloseDisplay(dpy);
}
