// The chord detector over a simulated keyboard hook facility: the transition table, the key
// tests, the event sequences a user produces, and the hook's install/remove life cycle.
#include "voxmere/hotkey_manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxmere/errors.hpp"

using namespace voxmere;
using namespace voxmere::hotkey;

namespace {

// Behaves like the system facility, synchronously: events go to every installed callback, and
// an exception escaping one goes to that hook's error callback (or is dropped).
class FakeKeyboardHook : public KeyboardHook {
  public:
    struct Installed {
        HookCallback callback;
        bool suppress;
        ErrorCallback on_error;
    };

    Handle install(HookCallback callback, bool suppress, ErrorCallback on_error) override {
        ++install_calls;
        if (fail_install) throw OsError(5, "SetWindowsHookExW");
        const Handle h = next_handle++;
        hooks.emplace(h, Installed{std::move(callback), suppress, std::move(on_error)});
        return h;
    }
    void remove(Handle h) override {
        ++remove_calls;
        if (fail_remove) throw OsError(5, "UnhookWindowsHookEx");
        if (hooks.erase(h) == 0) throw Error("HookError", "unknown handle");
    }
    void send(const KeyEvent& event) {
        for (auto& [h, hook] : hooks) {
            try {
                hook.callback(event);
            } catch (...) {
                if (hook.on_error) hook.on_error(std::current_exception());
            }
        }
    }

    std::map<Handle, Installed> hooks;
    Handle next_handle = 7;
    int install_calls = 0, remove_calls = 0;
    bool fail_install = false, fail_remove = false;
};

KeyEvent rctrl(const char* type) { return {"right ctrl", 3613, type}; }
KeyEvent rshift(const char* type) { return {"right shift", 54, type}; }
KeyEvent lctrl(const char* type) { return {"left ctrl", 29, type}; }
KeyEvent lshift(const char* type) { return {"left shift", 42, type}; }
// One event that passes both key tests: one key's name with the other's scan code.
KeyEvent both(const char* type) { return {"right ctrl", 54, type}; }

// Feeds events to a detector and logs its calls as "start@i" / "stop@i", i being the index of
// the event during which the call came.
std::string run(RightCtrlRightShiftPTT& ptt, const std::vector<KeyEvent>& events) {
    std::string log;
    std::size_t i = 0;
    ptt.on_start = [&] {
        log += (log.empty() ? "" : " ") + std::string("start@") + std::to_string(i);
    };
    ptt.on_stop = [&] {
        log += (log.empty() ? "" : " ") + std::string("stop@") + std::to_string(i);
    };
    for (; i < events.size(); ++i) ptt._handle_event(events[i]);
    return log;
}

// Right Ctrl, then Right Shift auto-repeating n times, then both released.
std::vector<KeyEvent> chord_with_repeats(int n) {
    std::vector<KeyEvent> v{rctrl("down"), rshift("down")};
    for (int k = 0; k < n; ++k) v.push_back(rshift("down"));
    v.push_back(rshift("up"));
    v.push_back(rctrl("up"));
    return v;
}

struct Flags {
    bool ctrl, shift, combo;
    bool operator==(const Flags&) const = default;
};
std::string show(const Flags& f) {
    return std::string("{") + (f.ctrl ? "C" : "-") + (f.shift ? "S" : "-") + (f.combo ? "*" : "-") +
           "}";
}
constexpr Flags NEITHER{false, false, false}, CTRL_ONLY{true, false, false},
    SHIFT_ONLY{false, true, false}, CHORD{true, true, true};

Flags flags_of(const RightCtrlRightShiftPTT& p) { return {p.held[0], p.held[1], p.combo_active}; }

// Catches a detector that skips a transition, calls at the wrong edge or calls twice.
TEST(ChordDetector, FollowsTheTransitionTable) {
    enum Call { NONE, START, STOP };
    struct Row {
        Flags from;
        KeyEvent event;
        Flags to;
        Call call;
    };
    std::vector<Row> rows = {
        {NEITHER, rctrl("down"), CTRL_ONLY, NONE},
        {NEITHER, rshift("down"), SHIFT_ONLY, NONE},
        {NEITHER, rctrl("up"), NEITHER, NONE},
        {NEITHER, rshift("up"), NEITHER, NONE},
        {CTRL_ONLY, rctrl("down"), CTRL_ONLY, NONE},
        {CTRL_ONLY, rctrl("up"), NEITHER, NONE},
        {CTRL_ONLY, rshift("down"), CHORD, START},
        {CTRL_ONLY, rshift("up"), CTRL_ONLY, NONE},
        {SHIFT_ONLY, rshift("down"), SHIFT_ONLY, NONE},
        {SHIFT_ONLY, rshift("up"), NEITHER, NONE},
        {SHIFT_ONLY, rctrl("down"), CHORD, START},
        {SHIFT_ONLY, rctrl("up"), SHIFT_ONLY, NONE},
        {CHORD, rctrl("down"), CHORD, NONE},
        {CHORD, rshift("down"), CHORD, NONE},
        {CHORD, rctrl("up"), SHIFT_ONLY, STOP},
        {CHORD, rshift("up"), CTRL_ONLY, STOP},
        {NEITHER, both("down"), CHORD, START},
        {CTRL_ONLY, both("down"), CHORD, START},
        {SHIFT_ONLY, both("down"), CHORD, START},
        {CHORD, both("down"), CHORD, NONE},
        {CHORD, both("up"), NEITHER, STOP},
        {NEITHER, both("up"), NEITHER, NONE},
        {CTRL_ONLY, both("up"), NEITHER, NONE},
        {SHIFT_ONLY, both("up"), NEITHER, NONE},
    };
    // Any other event type leaves every state as it is.
    for (const Flags& state : {NEITHER, CTRL_ONLY, SHIFT_ONLY, CHORD})
        for (const char* type : {"hold", "", "DOWN", "Up"})
            for (const KeyEvent& e : {rctrl(type), rshift(type), both(type)})
                rows.push_back({state, e, state, NONE});

    for (const Row& row : rows) {
        SCOPED_TRACE(show(row.from) + " + " + row.event.name.value_or("") + "/" +
                     std::to_string(row.event.scan_code.value_or(-1)) + " " + row.event.event_type);
        int starts = 0, stops = 0;
        RightCtrlRightShiftPTT ptt([&] { ++starts; }, [&] { ++stops; });
        ptt.held[0] = row.from.ctrl;
        ptt.held[1] = row.from.shift;
        ptt.combo_active = row.from.combo;
        ptt._handle_event(row.event);
        EXPECT_EQ(show(flags_of(ptt)), show(row.to));
        EXPECT_EQ(starts, row.call == START ? 1 : 0);
        EXPECT_EQ(stops, row.call == STOP ? 1 : 0);
    }
}

// Catches key tests that are too strict (case, absent name) or too loose (left keys, other
// spellings, an empty name taken for a match).
TEST(ChordDetector, RecognisesExactlyTheRightHandKeys) {
    enum Which { NO_KEY, CTRL, SHIFT, BOTH };
    const struct {
        std::optional<std::string> name;
        std::optional<int> scan;
        Which which;
    } cases[] = {
        {"right ctrl", std::nullopt, CTRL},
        {"ctrl (right)", std::nullopt, CTRL},
        {"Right Ctrl", 0, CTRL},
        {"CTRL (RIGHT)", std::nullopt, CTRL},
        {std::nullopt, 3613, CTRL},
        {"", 3613, CTRL},
        {"right shift", std::nullopt, SHIFT},
        {"right shift", 9999, SHIFT},
        {"Shift (Right)", std::nullopt, SHIFT},
        {"RIGHT SHIFT", 42, SHIFT},
        {std::nullopt, 54, SHIFT},
        {"", 54, SHIFT},
        {"right shift", 3613, BOTH},
        {"left ctrl", 29, NO_KEY},
        {"left shift", 42, NO_KEY},
        {"ctrl", std::nullopt, NO_KEY},
        {"shift", std::nullopt, NO_KEY},
        {"right alt", 0xE38, NO_KEY},
        {"right", std::nullopt, NO_KEY},
        {" right ctrl", std::nullopt, NO_KEY},
        {"rightshift", std::nullopt, NO_KEY},
        {"", std::nullopt, NO_KEY},
        {std::nullopt, std::nullopt, NO_KEY},
        {std::nullopt, 0x1D, NO_KEY},
        {std::nullopt, 0x36 + 0xE00, NO_KEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<none>") + " / " + std::to_string(c.scan.value_or(-1)));
        RightCtrlRightShiftPTT ptt({}, {});
        ptt._handle_event({c.name, c.scan, "down"});
        EXPECT_EQ(ptt.held[0], c.which == CTRL || c.which == BOTH);
        EXPECT_EQ(ptt.held[1], c.which == SHIFT || c.which == BOTH);
        // A key that passes no test changes nothing, not even in the middle of a chord.
        if (c.which == NO_KEY) {
            ptt.held = {true, true};
            ptt.combo_active = true;
            int stops = 0;
            ptt.on_stop = [&] { ++stops; };
            ptt._handle_event({c.name, c.scan, "up"});
            EXPECT_EQ(flags_of(ptt), CHORD);
            EXPECT_EQ(stops, 0);
        }
    }
}

// Catches a second start on auto-repeat, a start that depends on the order of the presses,
// a missing restart after a re-press, and left-hand keys disturbing a chord.
TEST(ChordDetector, GivesOneStartAndOneStopPerHoldOfTheChord) {
    const struct {
        const char* what;
        std::vector<KeyEvent> events;
        const char* calls;
    } cases[] = {
        {"ctrl first, with auto-repeat", chord_with_repeats(30), "start@1 stop@32"},
        {"shift first",
         {rshift("down"), rctrl("down"), rctrl("down"), rctrl("up"), rshift("up")},
         "start@1 stop@3"},
        {"release both, shift first",
         {rctrl("down"), rshift("down"), rshift("up"), rctrl("up")},
         "start@1 stop@2"},
        {"release and press one key again",
         {rctrl("down"), rshift("down"), rshift("up"), rshift("down"), rctrl("up"), rshift("up")},
         "start@1 stop@2 start@3 stop@4"},
        {"left ctrl with right shift",
         {lctrl("down"), rshift("down"), rshift("up"), lctrl("up")},
         ""},
        {"right ctrl with left shift",
         {rctrl("down"), lshift("down"), lshift("up"), rctrl("up")},
         ""},
        {"left keys during a chord",
         {rctrl("down"), rshift("down"), lctrl("down"), lctrl("up"), lshift("down"), lshift("up"),
          KeyEvent{"a", 30, "down"}, KeyEvent{"a", 30, "up"}, rctrl("up")},
         "start@1 stop@8"},
        {"unknown types during a chord",
         {rshift("down"), rctrl("down"), rctrl("repeat"), rshift("hold"), rshift("up")},
         "start@1 stop@4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RightCtrlRightShiftPTT ptt({}, {});
        EXPECT_EQ(run(ptt, c.events), c.calls);
    }
}

// Catches a detector that changes its flags only after a successful callback, or lets a failed
// start swallow the stop that the controller needs.
TEST(ChordDetector, ChangesItsStateBeforeACallbackThatThrows) {
    int stops = 0;
    RightCtrlRightShiftPTT ptt([] { throw std::runtime_error("mic gone"); }, [&] { ++stops; });
    ptt._handle_event(rctrl("down"));
    EXPECT_THROW(ptt._handle_event(rshift("down")), std::runtime_error);
    EXPECT_EQ(flags_of(ptt), CHORD);
    ptt._handle_event(rshift("down"));
    ptt._handle_event(rctrl("up"));
    EXPECT_EQ(stops, 1);

    ptt.on_stop = [] { throw std::runtime_error("disk full"); };
    EXPECT_THROW(ptt._handle_event(rctrl("down")), std::runtime_error);
    EXPECT_THROW(ptt._handle_event(rshift("up")), std::runtime_error);
    EXPECT_EQ(flags_of(ptt), CTRL_ONLY);
}

// Catches a detector that does not hand its error callback to the facility, or a facility
// whose later events stop after a failure.
TEST(ChordDetector, FailuresOfItsCallbacksReachTheErrorCallbackThroughTheHook) {
    FakeKeyboardHook hook;
    std::vector<std::string> errors;
    int starts = 0, stops = 0;
    RightCtrlRightShiftPTT ptt(
        [&] {
            ++starts;
            throw Error("OSError", "wav write failed");
        },
        [&] { ++stops; }, [&](std::exception_ptr e) { errors.push_back(describe_error(e)); },
        &hook);
    ptt.start();
    for (int round = 0; round < 2; ++round) {
        hook.send(rshift("down"));
        hook.send(rctrl("down"));
        hook.send(rshift("up"));
        hook.send(rctrl("up"));
    }
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(errors,
              (std::vector<std::string>{"OSError: wav write failed", "OSError: wav write failed"}));
}

// Catches a second hook on a second start (two events per key), a stop that touches the flags
// or calls a callback, and a stop without a hook that calls the facility.
TEST(ChordDetector, InstallsOneHookAndKeepsTheChordAcrossStopAndStart) {
    FakeKeyboardHook hook;
    int starts = 0, stops = 0;
    RightCtrlRightShiftPTT ptt([&] { ++starts; }, [&] { ++stops; }, {}, &hook);

    ptt.stop();
    EXPECT_EQ(hook.remove_calls, 0);
    ptt.start();
    ptt.start();
    EXPECT_EQ(hook.install_calls, 1);
    ASSERT_EQ(hook.hooks.size(), 1u);
    EXPECT_EQ(ptt._hook, std::optional<KeyboardHook::Handle>(7));
    EXPECT_FALSE(hook.hooks.begin()->second.suppress);

    hook.send(rctrl("down"));
    hook.send(rshift("down"));
    ptt.stop();
    EXPECT_FALSE(ptt._hook.has_value());
    EXPECT_TRUE(hook.hooks.empty());
    EXPECT_EQ(flags_of(ptt), CHORD);
    EXPECT_EQ(stops, 0);

    ptt.start();
    EXPECT_EQ(ptt._hook, std::optional<KeyboardHook::Handle>(8));
    hook.send(rshift("up"));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
}

// After sleep or a locked session the system may have dropped the hook, and releases made
// meanwhile went unseen. Catches a restart that keeps the old hook, a key held across the gap
// that starts a recording with its partner's next press, an active chord left without its
// on_stop (the recording would run on), and a restart that brings back a hook stopped at quit.
TEST(ChordDetector, RestartInstallsANewHookAndStartsTheChordAfresh) {
    FakeKeyboardHook hook;
    std::vector<std::string> calls;
    std::vector<std::string> errors;
    RightCtrlRightShiftPTT ptt([&] { calls.push_back("start"); }, [&] { calls.push_back("stop"); },
                               [&](std::exception_ptr) { errors.push_back("error"); }, &hook);
    ptt.restart();
    EXPECT_EQ(hook.install_calls, 0) << "nothing to renew before start()";

    ptt.start();
    hook.send(rctrl("down"));  // held, and its release is lost in the gap
    ptt.restart();
    EXPECT_EQ(ptt._hook, std::optional<KeyboardHook::Handle>(8));
    EXPECT_EQ(hook.remove_calls, 1);
    ASSERT_EQ(hook.hooks.size(), 1u);
    EXPECT_EQ(flags_of(ptt), NEITHER);
    hook.send(rshift("down"));
    EXPECT_EQ(calls, std::vector<std::string>{}) << "a half-held chord must not start";
    hook.send(rshift("up"));

    hook.send(rctrl("down"));
    hook.send(rshift("down"));
    ptt.restart();
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(flags_of(ptt), NEITHER);
    hook.send(rctrl("up"));
    hook.send(rshift("up"));
    EXPECT_EQ(calls.size(), 2u);

    // A failing on_stop goes to the error callback; the new hook is still installed.
    ptt.on_stop = [] { throw OsError(32, "wav write failed"); };
    hook.send(rctrl("down"));
    hook.send(rshift("down"));
    EXPECT_NO_THROW(ptt.restart());
    EXPECT_EQ(errors, std::vector<std::string>{"error"});
    EXPECT_EQ(hook.hooks.size(), 1u);

    // A failed install is tried again by the next restart; a stopped detector stays stopped.
    hook.fail_install = true;
    EXPECT_THROW(ptt.restart(), OsError);
    EXPECT_FALSE(ptt._hook.has_value());
    hook.fail_install = false;
    ptt.restart();
    EXPECT_TRUE(ptt._hook.has_value());
    ptt.stop();
    const int installs = hook.install_calls;
    ptt.restart();
    EXPECT_EQ(hook.install_calls, installs);
    EXPECT_TRUE(hook.hooks.empty());
}

// Catches failures of the facility being swallowed, or _hook getting out of step with it.
TEST(ChordDetector, PassesHookFailuresToTheCaller) {
    FakeKeyboardHook hook;
    RightCtrlRightShiftPTT ptt({}, {}, {}, &hook);
    hook.fail_install = true;
    EXPECT_THROW(ptt.start(), OsError);
    EXPECT_FALSE(ptt._hook.has_value());

    hook.fail_install = false;
    ptt.start();
    hook.fail_remove = true;
    EXPECT_THROW(ptt.stop(), OsError);
    EXPECT_EQ(ptt._hook, std::optional<KeyboardHook::Handle>(7));
    hook.fail_remove = false;
    ptt.stop();
    EXPECT_FALSE(ptt._hook.has_value());
}

// Catches a destroyed detector left behind in the facility, whose next event would use freed
// memory.
TEST(ChordDetector, RemovesItsHookWhenDestroyed) {
    FakeKeyboardHook hook;
    {
        RightCtrlRightShiftPTT ptt({}, {}, {}, &hook);
        ptt.start();
    }
    EXPECT_TRUE(hook.hooks.empty());
}

KeyEvent key(Key k, const char* type) { return {std::nullopt, std::nullopt, type, k}; }

// Catches a chord of the user's own that still answers to Right Ctrl + Right Shift, a third key
// that is not waited for, and a chord's key recognised from another key's event.
TEST(ChosenChord, StartsWhenEveryKeyIsHeldAndStopsAtTheFirstRelease) {
    const struct {
        const char* what;
        std::vector<Key> keys;
        std::vector<KeyEvent> events;
        const char* calls;
    } cases[] = {
        {"a lone F13 with auto-repeat",
         {Key::F13},
         {key(Key::F13, "down"), key(Key::F13, "down"), key(Key::F13, "down"), key(Key::F13, "up")},
         "start@0 stop@3"},
        {"the default keys do not start another chord",
         {Key::LeftCtrl, Key::LeftAlt},
         {rctrl("down"), rshift("down"), rshift("up"), rctrl("up")},
         ""},
        {"three keys, the third pressed last; one released out of order ends it",
         {Key::LeftCtrl, Key::LeftWin, Key::Pause},
         {key(Key::LeftWin, "down"), key(Key::LeftCtrl, "down"), key(Key::Pause, "down"),
          key(Key::Pause, "down"), key(Key::LeftCtrl, "up"), key(Key::Pause, "up"),
          key(Key::LeftWin, "up")},
         "start@2 stop@4"},
        {"other keys and the other side's modifier are ignored",
         {Key::RightAlt, Key::Insert},
         {key(Key::RightAlt, "down"), key(Key::LeftAlt, "down"), key(Key::LeftAlt, "up"),
          KeyEvent{"a", 30, "down"}, key(Key::Insert, "down"), KeyEvent{"a", 30, "up"},
          key(Key::Insert, "up"), key(Key::RightAlt, "up")},
         "start@4 stop@6"},
        {"a hook's key beats the name: a Right Ctrl named event that reports LeftCtrl",
         {Key::RightCtrl, Key::RightShift},
         {KeyEvent{"right ctrl", 3613, "down", Key::LeftCtrl}, rshift("down")},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RightCtrlRightShiftPTT ptt({}, {}, {}, nullptr, Hotkey{c.keys, HotkeyMode::hold});
        EXPECT_EQ(run(ptt, c.events), c.calls);
    }
}

// Catches a toggle that stops at the release, toggles again on auto-repeat, or needs the chord
// broken by every key rather than by one; and a restart that leaves a toggled recording running.
TEST(ChosenChord, ToggleModeStartsAtOneFormingOfTheChordAndStopsAtTheNext) {
    const std::vector<KeyEvent> press_twice = {
        rctrl("down"),  rshift("down"), rshift("down"), rshift("up"), rctrl("up"),  // 0-4
        rshift("down"), rctrl("down"),  rctrl("down"),  rctrl("up"),                // 5-8
        rctrl("down"),  rctrl("up"),    rshift("up"),                               // 9-11
    };
    RightCtrlRightShiftPTT ptt({}, {}, {}, nullptr,
                               Hotkey{{Key::RightCtrl, Key::RightShift}, HotkeyMode::toggle});
    EXPECT_EQ(run(ptt, press_twice), "start@1 stop@6 start@9");

    FakeKeyboardHook hook;
    int stops = 0;
    RightCtrlRightShiftPTT toggled(
        {}, [&] { ++stops; }, {}, &hook, Hotkey{{Key::F20}, HotkeyMode::toggle});
    toggled.start();
    hook.send(key(Key::F20, "down"));
    hook.send(key(Key::F20, "up"));
    EXPECT_TRUE(toggled.combo_active);
    toggled.restart();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(toggled.combo_active);
}

// Catches a setting that lets through a chord that would fire while typing, a duplicate, an
// unknown or empty name, or that changes the order in which the keys are named.
TEST(ChosenChord, ParsesOnlySafeChordsOfKnownKeys) {
    using Names = std::vector<std::string>;
    const struct {
        Names names;
        std::vector<Key> keys;  // empty: refused
        const char* why;        // a part of the refusal
    } cases[] = {
        {{"RightCtrl", "RightShift"}, {Key::RightCtrl, Key::RightShift}, ""},
        {{"F13"}, {Key::F13}, ""},
        {{"Copilot"}, {Key::F23}, ""},
        {{"ScrollLock"}, {Key::ScrollLock}, ""},
        {{"LeftWin", "LeftAlt", "F24"}, {Key::LeftWin, Key::LeftAlt, Key::F24}, ""},
        {{}, {}, "one to three"},
        {{"LeftCtrl", "LeftShift", "LeftAlt", "F13"}, {}, "one to three"},
        {{"LeftShift"}, {}, "alone"},
        {{"RightAlt"}, {}, "alone"},
        {{"F13", "F13"}, {}, "F13 twice"},
        {{"Copilot", "F23"}, {}, "F23 twice"},
        {{"rightctrl", "RightShift"}, {}, "unknown key \"rightctrl\""},
        {{""}, {}, "unknown key \"\""},
        {{"F12"}, {}, "unknown key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.names));
        if (!c.keys.empty()) {
            EXPECT_EQ(parse_chord(c.names), c.keys);
            continue;
        }
        try {
            parse_chord(c.names);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(parse_mode("toggle"), HotkeyMode::toggle);
    EXPECT_THROW(parse_mode("Toggle"), Error);
    EXPECT_EQ(hotkey_text_hu(Hotkey{}.keys), "jobb Ctrl + jobb Shift");
    EXPECT_EQ(hotkey_text_hu({Key::LeftWin, Key::ScrollLock}), "bal Windows + Scroll Lock");
}

}  // namespace
