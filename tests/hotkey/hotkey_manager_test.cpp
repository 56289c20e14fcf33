// The chord detector driven through a simulated keyboard hook facility, as the system's hooks
// drive it: the transition table, the keys it ignores, the event sequences a user produces, and
// the hook's install/remove life cycle.
#include "voxmere/hotkey_manager.hpp"

#include <gtest/gtest.h>

#include <map>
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
        if (hooks.erase(h) == 0) throw Error(voxmere::ErrorKind::hook, "unknown handle");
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

constexpr Key RC = Key::RightCtrl, RS = Key::RightShift;
KeyEvent down(Key k) { return {k, KeyTransition::down}; }
KeyEvent up(Key k) { return {k, KeyTransition::up}; }

// A started detector over the fake hook, its calls logged as "start@i" / "stop@i", i being the
// index of the event during which the call came. A callback told to fail logs, then throws.
struct Rig {
    explicit Rig(Hotkey hotkey = {})
        : ptt([this] { call("start", fail_start); }, [this] { call("stop", fail_stop); },
              [this](std::exception_ptr e) { errors.push_back(describe_error(e)); }, &hook,
              std::move(hotkey)) {
        ptt.start();
    }
    void call(const char* what, bool fail) {
        log += (log.empty() ? "" : " ") + std::string(what) + "@" + std::to_string(sent);
        if (fail) throw Error(voxmere::ErrorKind::io, std::string(what) + " failed");
    }
    void send(const KeyEvent& e) {
        hook.send(e);
        ++sent;
    }
    std::string run(const std::vector<KeyEvent>& events) {
        for (const KeyEvent& e : events) send(e);
        return log;
    }

    bool fail_start = false, fail_stop = false;
    std::string log;
    std::vector<std::string> errors;
    std::size_t sent = 0;
    FakeKeyboardHook hook;
    RightCtrlRightShiftPTT ptt;
};

// Right Ctrl, then Right Shift auto-repeating n times, then both released.
std::vector<KeyEvent> chord_with_repeats(int n) {
    std::vector<KeyEvent> v{down(RC), down(RS)};
    for (int k = 0; k < n; ++k) v.push_back(down(RS));
    v.push_back(up(RS));
    v.push_back(up(RC));
    return v;
}

// The default chord's state after events, told from outside as the controller sees it: from
// the chord a Right Ctrl release stops, from Ctrl only a Right Shift press starts, from Shift
// only a Right Ctrl press starts, and from neither no single event calls anything.
std::string state_after(const std::vector<KeyEvent>& events) {
    const auto probe = [&](const KeyEvent& e) {
        Rig rig;
        rig.run(events);
        rig.log.clear();
        rig.send(e);
        return !rig.log.empty();
    };
    if (probe(up(RC))) return "chord";
    if (probe(down(RS))) return "ctrl only";
    if (probe(down(RC))) return "shift only";
    return "neither";
}

// Catches a detector that skips a transition, calls at the wrong edge or calls twice.
TEST(ChordDetector, FollowsTheTransitionTable) {
    const std::map<std::string, std::vector<KeyEvent>> reach = {
        {"neither", {}},
        {"ctrl only", {down(RC)}},
        {"shift only", {down(RS)}},
        {"chord", {down(RC), down(RS)}},
    };
    const struct {
        const char* from;
        KeyEvent event;
        const char* to;
        const char* call;
    } rows[] = {
        {"neither", down(RC), "ctrl only", ""},     {"neither", down(RS), "shift only", ""},
        {"neither", up(RC), "neither", ""},         {"neither", up(RS), "neither", ""},
        {"ctrl only", down(RC), "ctrl only", ""},   {"ctrl only", up(RC), "neither", ""},
        {"ctrl only", down(RS), "chord", "start"},  {"ctrl only", up(RS), "ctrl only", ""},
        {"shift only", down(RS), "shift only", ""}, {"shift only", up(RS), "neither", ""},
        {"shift only", down(RC), "chord", "start"}, {"shift only", up(RC), "shift only", ""},
        {"chord", down(RC), "chord", ""},           {"chord", down(RS), "chord", ""},
        {"chord", up(RC), "shift only", "stop"},    {"chord", up(RS), "ctrl only", "stop"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " + " + std::string(key_name(row.event.key)) +
                     (row.event.transition == KeyTransition::down ? " down" : " up"));
        std::vector<KeyEvent> events = reach.at(row.from);
        Rig rig;
        rig.run(events);
        rig.log.clear();
        rig.send(row.event);
        EXPECT_EQ(rig.log, row.call[0] ? row.call + ("@" + std::to_string(events.size())) : "");
        events.push_back(row.event);
        EXPECT_EQ(state_after(events), row.to);
    }
}

// Catches a key other than the chord's own taken for one of them (the other side's modifiers
// included, and Other, which every key a chord cannot use arrives as), or disturbing a chord.
TEST(ChordDetector, IgnoresEveryOtherKey) {
    for (int k = 0; k <= static_cast<int>(Key::Other); ++k) {
        const Key key = static_cast<Key>(k);
        if (key == RC || key == RS) continue;
        SCOPED_TRACE(key_name(key));
        Rig alone;
        EXPECT_EQ(alone.run({down(key), down(RS), up(RS), down(RC), up(RC), up(key)}), "");
        Rig during;
        EXPECT_EQ(during.run({down(RC), down(RS), down(key), up(key), down(key), up(RS), up(key)}),
                  "start@1 stop@5");
    }
}

// Catches a second start on auto-repeat, a start that depends on the order of the presses,
// and a missing restart after a re-press.
TEST(ChordDetector, GivesOneStartAndOneStopPerHoldOfTheChord) {
    const struct {
        const char* what;
        std::vector<KeyEvent> events;
        const char* calls;
    } cases[] = {
        {"ctrl first, with auto-repeat", chord_with_repeats(30), "start@1 stop@32"},
        {"shift first", {down(RS), down(RC), down(RC), up(RC), up(RS)}, "start@1 stop@3"},
        {"release both, shift first", {down(RC), down(RS), up(RS), up(RC)}, "start@1 stop@2"},
        {"release and press one key again",
         {down(RC), down(RS), up(RS), down(RS), up(RC), up(RS)},
         "start@1 stop@2 start@3 stop@4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        EXPECT_EQ(rig.run(c.events), c.calls);
    }
}

// Catches a detector that changes its flags only after a successful callback, or lets a failed
// start swallow the stop that the controller needs.
TEST(ChordDetector, ChangesItsStateBeforeACallbackThatThrows) {
    Rig rig;
    rig.fail_start = true;
    // The failed start still leaves the chord formed: the repeat starts nothing, the release
    // stops it.
    EXPECT_EQ(rig.run({down(RC), down(RS), down(RS), up(RC)}), "start@1 stop@3");
    rig.fail_stop = true;
    EXPECT_EQ(rig.run({down(RC), up(RS)}), "start@1 stop@3 start@4 stop@5");
    rig.fail_start = rig.fail_stop = false;
    EXPECT_EQ(rig.run({down(RS)}), "start@1 stop@3 start@4 stop@5 start@6");
    EXPECT_EQ(rig.errors,
              (std::vector<std::string>{"IOError: start failed", "IOError: start failed",
                                        "IOError: stop failed"}));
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
            throw Error(voxmere::ErrorKind::io, "wav write failed");
        },
        [&] { ++stops; }, [&](std::exception_ptr e) { errors.push_back(describe_error(e)); },
        &hook);
    ptt.start();
    for (int round = 0; round < 2; ++round) {
        hook.send(down(RS));
        hook.send(down(RC));
        hook.send(up(RS));
        hook.send(up(RC));
    }
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(errors,
              (std::vector<std::string>{"IOError: wav write failed", "IOError: wav write failed"}));
}

std::vector<KeyboardHook::Handle> handles(const FakeKeyboardHook& hook) {
    std::vector<KeyboardHook::Handle> v;
    for (const auto& [h, installed] : hook.hooks) v.push_back(h);
    return v;
}
using Handles = std::vector<KeyboardHook::Handle>;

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
    EXPECT_EQ(handles(hook), Handles{7});
    EXPECT_FALSE(hook.hooks.begin()->second.suppress);

    hook.send(down(RC));
    hook.send(down(RS));
    ptt.stop();
    EXPECT_TRUE(hook.hooks.empty());
    EXPECT_EQ(stops, 0);

    // The chord kept across stop and start ends at the first release the new hook sees.
    ptt.start();
    EXPECT_EQ(handles(hook), Handles{8});
    hook.send(up(RS));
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
    bool fail_stop = false;
    RightCtrlRightShiftPTT ptt([&] { calls.push_back("start"); },
                               [&] {
                                   calls.push_back("stop");
                                   if (fail_stop) throw OsError(32, "wav write failed");
                               },
                               [&](std::exception_ptr) { errors.push_back("error"); }, &hook);
    ptt.restart();
    EXPECT_EQ(hook.install_calls, 0) << "nothing to renew before start()";

    ptt.start();
    hook.send(down(RC));  // held, and its release is lost in the gap
    ptt.restart();
    EXPECT_EQ(handles(hook), Handles{8});
    EXPECT_EQ(hook.remove_calls, 1);
    hook.send(down(RS));
    EXPECT_EQ(calls, std::vector<std::string>{}) << "a half-held chord must not start";
    hook.send(up(RS));

    hook.send(down(RC));
    hook.send(down(RS));
    ptt.restart();
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
    hook.send(up(RC));
    hook.send(up(RS));
    EXPECT_EQ(calls.size(), 2u) << "the releases after a restart end nothing";
    hook.send(down(RS));
    hook.send(down(RC));
    EXPECT_EQ(calls.size(), 3u) << "a chord pressed afresh starts";
    hook.send(up(RC));
    hook.send(up(RS));

    // A failing on_stop goes to the error callback; the new hook is still installed.
    fail_stop = true;
    hook.send(down(RC));
    hook.send(down(RS));
    EXPECT_NO_THROW(ptt.restart());
    EXPECT_EQ(errors, std::vector<std::string>{"error"});
    EXPECT_EQ(hook.hooks.size(), 1u);

    // A failed install is tried again by the next restart; a stopped detector stays stopped.
    hook.fail_install = true;
    EXPECT_THROW(ptt.restart(), OsError);
    EXPECT_TRUE(hook.hooks.empty());
    hook.fail_install = false;
    ptt.restart();
    EXPECT_EQ(hook.hooks.size(), 1u);
    ptt.stop();
    const int installs = hook.install_calls;
    ptt.restart();
    EXPECT_EQ(hook.install_calls, installs);
    EXPECT_TRUE(hook.hooks.empty());
}

// Catches failures of the facility being swallowed, or the detector's idea of its hook getting
// out of step with the facility's: a failed install taken for a hook (the next start would do
// nothing), a failed remove taken for a removal (the hook would stay for good).
TEST(ChordDetector, PassesHookFailuresToTheCaller) {
    FakeKeyboardHook hook;
    RightCtrlRightShiftPTT ptt({}, {}, {}, &hook);
    hook.fail_install = true;
    EXPECT_THROW(ptt.start(), OsError);
    EXPECT_TRUE(hook.hooks.empty());

    hook.fail_install = false;
    ptt.start();
    EXPECT_EQ(handles(hook), Handles{7});
    hook.fail_remove = true;
    EXPECT_THROW(ptt.stop(), OsError);
    EXPECT_EQ(handles(hook), Handles{7});
    hook.fail_remove = false;
    ptt.stop();
    EXPECT_TRUE(hook.hooks.empty());
    EXPECT_EQ(hook.remove_calls, 2);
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
         {down(Key::F13), down(Key::F13), down(Key::F13), up(Key::F13)},
         "start@0 stop@3"},
        {"the default keys do not start another chord",
         {Key::LeftCtrl, Key::LeftAlt},
         {down(RC), down(RS), up(RS), up(RC)},
         ""},
        {"three keys, the third pressed last; one released out of order ends it",
         {Key::LeftCtrl, Key::LeftWin, Key::Pause},
         {down(Key::LeftWin), down(Key::LeftCtrl), down(Key::Pause), down(Key::Pause),
          up(Key::LeftCtrl), up(Key::Pause), up(Key::LeftWin)},
         "start@2 stop@4"},
        {"other keys and the other side's modifier are ignored",
         {Key::RightAlt, Key::Insert},
         {down(Key::RightAlt), down(Key::LeftAlt), up(Key::LeftAlt), down(Key::Other),
          down(Key::Insert), up(Key::Other), up(Key::Insert), up(Key::RightAlt)},
         "start@4 stop@6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(Hotkey{c.keys, HotkeyMode::hold});
        EXPECT_EQ(rig.run(c.events), c.calls);
    }
}

// Catches a toggle that stops at the release, toggles again on auto-repeat, or needs the chord
// broken by every key rather than by one; and a restart that leaves a toggled recording running.
TEST(ChosenChord, ToggleModeStartsAtOneFormingOfTheChordAndStopsAtTheNext) {
    const std::vector<KeyEvent> press_twice = {
        down(RC), down(RS), down(RS), up(RS), up(RC),  // 0-4
        down(RS), down(RC), down(RC), up(RC),          // 5-8
        down(RC), up(RC),   up(RS),                    // 9-11
    };
    Rig rig(Hotkey{{RC, RS}, HotkeyMode::toggle});
    EXPECT_EQ(rig.run(press_twice), "start@1 stop@6 start@9");

    Rig toggled(Hotkey{{Key::F20}, HotkeyMode::toggle});
    toggled.run({down(Key::F20), up(Key::F20)});
    toggled.ptt.restart();
    EXPECT_EQ(toggled.log, "start@0 stop@2") << "the restart ends the toggled recording";
    // And leaves nothing toggled: the next press starts again.
    EXPECT_EQ(toggled.run({down(Key::F20), up(Key::F20)}), "start@0 stop@2 start@2");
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
