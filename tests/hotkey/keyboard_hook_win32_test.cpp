// The Windows keyboard hook, run under Wine: a real WH_KEYBOARD_LL hook fed with SendInput,
// with the chord detector on top.
#include "keyboard_hook_win32.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "voxmere/errors.hpp"
#include "voxmere/hotkey_manager.hpp"

using namespace voxmere;
using namespace voxmere::hotkey;
using namespace std::chrono_literals;

namespace {

constexpr auto TIMEOUT = 20s;

INPUT key(WORD vk, WORD scan, DWORD flags) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    in.ki.dwFlags = flags;
    return in;
}
DWORD up_flag(bool up) { return up ? KEYEVENTF_KEYUP : 0; }
INPUT rctrl(bool up) { return key(VK_RCONTROL, 0x1D, KEYEVENTF_EXTENDEDKEY | up_flag(up)); }
INPUT rshift(bool up) { return key(VK_RSHIFT, 0x36, up_flag(up)); }
INPUT lctrl(bool up) { return key(VK_LCONTROL, 0x1D, up_flag(up)); }
INPUT lshift(bool up) { return key(VK_LSHIFT, 0x2A, up_flag(up)); }
INPUT unicode(wchar_t c, bool up) { return key(0, c, KEYEVENTF_UNICODE | up_flag(up)); }
// Ends every batch, so that a test can wait until the hook has delivered all of it.
INPUT sentinel(bool up) { return key(VK_F24, 0, up_flag(up)); }

// Right Ctrl and Right Shift held in the given order, the second one auto-repeating, released
// in the same order.
std::vector<INPUT> chord(bool ctrl_first, int repeats) {
    const auto first = ctrl_first ? rctrl : rshift;
    const auto second = ctrl_first ? rshift : rctrl;
    std::vector<INPUT> v{first(false), second(false)};
    for (int i = 0; i < repeats; ++i) v.push_back(second(false));
    v.push_back(first(true));
    v.push_back(second(true));
    return v;
}

// Stands between the detector and the system hook and records each event after the detector
// has handled it, so that the test knows when a batch has gone all the way through.
class TappedHook : public KeyboardHook {
  public:
    Handle install(HookCallback callback, bool suppress, ErrorCallback on_error) override {
        return system_keyboard_hook().install(
            [this, callback](const KeyEvent& e) {
                try {
                    callback(e);
                } catch (...) {
                    record(e);
                    throw;
                }
                record(e);
            },
            suppress, std::move(on_error));
    }
    void remove(Handle h) override { system_keyboard_hook().remove(h); }

    void record(const KeyEvent& e) {
        {
            std::lock_guard lock(mutex);
            if (e.key == Key::F24) {
                if (e.transition == KeyTransition::up) ++batches;
            } else {
                events.push_back(e);
            }
            threads.insert(std::this_thread::get_id());
        }
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<KeyEvent> events;  // all but the sentinels
    std::set<std::thread::id> threads;
    int batches = 0;
};

class KeyboardHookTest : public ::testing::Test {
  protected:
    // Injects the inputs followed by a sentinel, without waiting for their delivery.
    void send(std::vector<INPUT> inputs) {
        inputs.push_back(sentinel(false));
        inputs.push_back(sentinel(true));
        const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
        ASSERT_EQ(sent, inputs.size()) << "SendInput error " << GetLastError();
        ++batches_sent;
    }
    // Waits until the detector has seen every batch sent so far.
    void wait_for_delivery() {
        std::unique_lock lock(tap.mutex);
        ASSERT_TRUE(tap.cv.wait_for(lock, TIMEOUT, [&] { return tap.batches >= batches_sent; }))
            << "the hook did not deliver every batch";
    }
    void send_and_wait(std::vector<INPUT> inputs) {
        send(std::move(inputs));
        wait_for_delivery();
    }
    std::size_t event_count() {
        std::lock_guard lock(tap.mutex);
        return tap.events.size();
    }

    TappedHook tap;
    int batches_sent = 0;
    std::atomic<int> starts{0}, stops{0};
    std::vector<std::size_t> start_at, stop_at;  // event counts when the callbacks came
    std::function<void()> on_start = [this] {
        ++starts;
        start_at.push_back(event_count());
    };
    std::function<void()> on_stop = [this] {
        ++stops;
        stop_at.push_back(event_count());
    };
};

// Catches a start per auto-repeat, an order of presses that does not start, and a hook that
// runs the callback on the installing thread.
TEST_F(KeyboardHookTest, ChordHeldWithAutoRepeatGivesOneStartAndOneStopInEitherOrder) {
    RightCtrlRightShiftPTT ptt([&] { on_start(); }, [&] { on_stop(); }, {}, &tap);
    ptt.start();
    // Each round also proves the last one left no key held and no chord active: a stale flag
    // would start the next round at its first press or not at all.
    for (bool ctrl_first : {true, false, true}) {
        SCOPED_TRACE(ctrl_first ? "ctrl first" : "shift first");
        const std::size_t base = event_count();
        starts = stops = 0;
        start_at.clear();
        stop_at.clear();
        send_and_wait(chord(ctrl_first, 30));
        EXPECT_EQ(event_count() - base, 34u);
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(stops, 1);
        // The start comes with the second press, the stop with the first release.
        EXPECT_EQ(start_at, std::vector<std::size_t>{base + 1});
        EXPECT_EQ(stop_at, std::vector<std::size_t>{base + 32});
    }
    ptt.stop();
    std::lock_guard lock(tap.mutex);
    ASSERT_EQ(tap.threads.size(), 1u);
    EXPECT_EQ(tap.threads.count(std::this_thread::get_id()), 0u);
}

// Catches a left-hand key, or a typed character whose code lands in the scan field, being taken
// for a chord key.
TEST_F(KeyboardHookTest, LeftKeysAndUnicodeCharactersNeverStartTheChord) {
    RightCtrlRightShiftPTT ptt([&] { on_start(); }, [&] { on_stop(); }, {}, &tap);
    ptt.start();
    const std::vector<std::vector<INPUT>> batches = {
        {lctrl(false), rshift(false), rshift(false), rshift(true), lctrl(true)},
        {rshift(false), lctrl(false), lctrl(true), rshift(true)},
        {rctrl(false), lshift(false), lshift(true), rctrl(true)},
        {rctrl(false), unicode(L'6', false), unicode(L'6', true), rctrl(true)},
        {rshift(false), unicode(0x0E1D, false), unicode(0x0E1D, true), rshift(true)},
        {unicode(L'6', false), unicode(0x0E1D, false), unicode(0x0E1D, true), unicode(L'6', true)},
    };
    for (const auto& batch : batches) send_and_wait(batch);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(stops, 0);

    std::lock_guard lock(tap.mutex);
    int packets = 0;
    for (const KeyEvent& e : tap.events)
        if (e.key == Key::Other) ++packets;
    EXPECT_EQ(packets, 8) << "the Unicode events must reach the hook, as no chord key";
    ptt.stop();
}

// Catches delivery on the hook procedure's own thread: a slow callback there holds up the
// system's input (SendInput waits for it) and gets the hook removed by Windows after its timeout.
TEST_F(KeyboardHookTest, SlowCallbackLosesNoEventAndKeepsTheHook) {
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool gate_open = false, released_by_test = false;
    std::atomic<bool> first{true};
    RightCtrlRightShiftPTT ptt(
        [&] {
            if (first.exchange(false)) {
                // Busy until the test has injected everything, then as long as a WAV write.
                std::unique_lock lock(gate_mutex);
                released_by_test = gate_cv.wait_for(lock, TIMEOUT, [&] { return gate_open; });
                lock.unlock();
                std::this_thread::sleep_for(1s);
            }
            on_start();
        },
        [&] { on_stop(); }, {}, &tap);
    ptt.start();
    std::vector<INPUT> batch = chord(true, 30);
    const auto second = chord(false, 5);
    batch.insert(batch.end(), second.begin(), second.end());
    send(batch);
    {
        std::lock_guard lock(gate_mutex);
        gate_open = true;
    }
    gate_cv.notify_all();
    send(chord(true, 0));  // arrives while the callback still sleeps
    wait_for_delivery();
    {
        std::lock_guard lock(gate_mutex);
        EXPECT_TRUE(released_by_test) << "SendInput waited for the callback";
    }
    EXPECT_EQ(event_count(), batch.size() + 4);
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(stops, 3);

    send_and_wait(chord(false, 3));
    EXPECT_EQ(starts, 4);
    EXPECT_EQ(stops, 4);
    ptt.stop();
}

// Catches an exception that ends the delivery thread or unwinds into the hook procedure.
TEST_F(KeyboardHookTest, ThrowingCallbackReachesTheErrorCallbackAndTheNextChordWorks) {
    std::mutex error_mutex;
    std::vector<std::string> errors;
    std::atomic<bool> fail{true};
    RightCtrlRightShiftPTT ptt(
        [&] {
            on_start();
            if (fail.exchange(false))
                throw Error(voxmere::ErrorKind::io, "cannot write last_dictation.wav");
        },
        [&] { on_stop(); },
        [&](std::exception_ptr e) {
            std::lock_guard lock(error_mutex);
            errors.push_back(describe_error(e));
        },
        &tap);
    ptt.start();
    send_and_wait(chord(false, 2));
    send_and_wait(chord(true, 2));
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(stops, 2);
    std::lock_guard lock(error_mutex);
    EXPECT_EQ(errors, std::vector<std::string>{"IOError: cannot write last_dictation.wav"});
    ptt.stop();
}

// Catches a removed hook that still calls back, a remove() from inside the callback that
// deadlocks waiting for itself, and an unknown handle accepted silently.
TEST_F(KeyboardHookTest, RemovedHooksAreNeverCalledAgain) {
    KeyboardHook& system = system_keyboard_hook();
    std::atomic<int> removed_calls{0}, self_removing_calls{0};
    std::atomic<KeyboardHook::Handle> self_handle{0};
    std::atomic<bool> self_removed{false};

    const auto removed = system.install([&](const KeyEvent&) { ++removed_calls; }, false, {});
    const auto self = system.install(
        [&](const KeyEvent&) {
            ++self_removing_calls;
            while (self_handle == 0) std::this_thread::yield();
            if (!self_removed.exchange(true)) system.remove(self_handle);
        },
        false, {});
    self_handle = self;
    system.remove(removed);
    EXPECT_THROW(system.remove(removed), Error);

    RightCtrlRightShiftPTT ptt([&] { on_start(); }, [&] { on_stop(); }, {}, &tap);
    ptt.start();
    send_and_wait(chord(true, 1));
    send_and_wait(chord(false, 1));
    EXPECT_EQ(removed_calls, 0);
    EXPECT_EQ(self_removing_calls, 1);
    EXPECT_TRUE(self_removed);
    EXPECT_THROW(system.remove(self), Error);
    ptt.stop();
}

// Catches the generic and injected forms of the keys reported wrongly (the real keyboard gives
// Right Ctrl as the extended Ctrl and Right Shift as scan code 0x36; an injected key's scan code
// says nothing), a typed character whose code lands in the scan field taken for a key, a chord
// key reported as another (Alt's generic code, the extended Insert), and the Left Ctrl that
// AltGr sends on Hungarian layouts counting as the user's.
TEST(KeyEventFromLowLevel, ReportsTheChordKeysAndOtherForTheRest) {
    const struct {
        DWORD vk, scan, flags;
        Key key;
    } cases[] = {
        {VK_RCONTROL, 0x1D, LLKHF_EXTENDED, Key::RightCtrl},
        {VK_RCONTROL, 0, 0, Key::RightCtrl},
        {VK_CONTROL, 0x1D, LLKHF_EXTENDED, Key::RightCtrl},
        {VK_CONTROL, 0x1D, 0, Key::LeftCtrl},
        {VK_LCONTROL, 0x1D, 0, Key::LeftCtrl},
        {VK_LCONTROL, 0x1D, LLKHF_EXTENDED, Key::LeftCtrl},
        {VK_LCONTROL, 0x21D, 0, Key::Other},  // AltGr's own Left Ctrl
        {VK_CONTROL, 0x21D, 0, Key::Other},
        {VK_RSHIFT, 0x36, 0, Key::RightShift},
        {VK_RSHIFT, 0, LLKHF_INJECTED, Key::RightShift},
        {VK_SHIFT, 0x36, 0, Key::RightShift},
        {VK_SHIFT, 0x2A, 0, Key::LeftShift},
        {VK_LSHIFT, 0x2A, 0, Key::LeftShift},
        {VK_LSHIFT, 0x36, LLKHF_INJECTED, Key::LeftShift},
        {VK_PACKET, 0x36, LLKHF_INJECTED, Key::Other},
        {VK_PACKET, 0x0E1D, LLKHF_INJECTED, Key::Other},
        {VK_PACKET, 0x2D, LLKHF_INJECTED, Key::Other},
        {VK_LMENU, 0x38, 0, Key::LeftAlt},
        {VK_MENU, 0x38, 0, Key::LeftAlt},
        {VK_RMENU, 0x38, LLKHF_EXTENDED, Key::RightAlt},
        {VK_MENU, 0x38, LLKHF_EXTENDED, Key::RightAlt},
        {VK_LWIN, 0x5B, LLKHF_EXTENDED, Key::LeftWin},
        {VK_RWIN, 0x5C, LLKHF_EXTENDED, Key::RightWin},
        {VK_F13, 0x64, 0, Key::F13},
        {VK_F23, 0x6E, 0, Key::F23},  // what the assistant key sends after Left Win + Left Shift
        {VK_F24, 0x76, 0, Key::F24},
        {VK_PAUSE, 0x45, 0, Key::Pause},
        {VK_SCROLL, 0x46, 0, Key::ScrollLock},
        {VK_INSERT, 0x52, LLKHF_EXTENDED, Key::Insert},
        {VK_F12, 0x58, 0, Key::Other},
        {'A', 0x1E, 0, Key::Other},
        {'6', 0x07, 0, Key::Other},
        {'B', 0x36, LLKHF_INJECTED, Key::Other},
        {'B', 0x1D, LLKHF_EXTENDED | LLKHF_INJECTED, Key::Other},
        {0xFF, 0x73, 0, Key::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("vk " + std::to_string(c.vk) + " scan " + std::to_string(c.scan));
        const std::optional<KeyEvent> e = _key_event_from_ll(c.vk, c.scan, c.flags, WM_KEYDOWN);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(key_name(e->key), key_name(c.key));
    }
    const struct {
        WPARAM message;
        std::optional<KeyTransition> transition;  // absent: no event
    } messages[] = {
        {WM_KEYDOWN, KeyTransition::down}, {WM_SYSKEYDOWN, KeyTransition::down},
        {WM_KEYUP, KeyTransition::up},     {WM_SYSKEYUP, KeyTransition::up},
        {WM_CHAR, std::nullopt},
    };
    for (const auto& m : messages) {
        SCOPED_TRACE("message " + std::to_string(m.message));
        const std::optional<KeyEvent> e = _key_event_from_ll(VK_RSHIFT, 0x36, 0, m.message);
        EXPECT_EQ(e.has_value(), m.transition.has_value());
        if (e && m.transition) {
            EXPECT_EQ(e->transition, *m.transition);
        }
    }
}

// Catches a chosen chord that the real hook does not drive, a toggle at every repeat or release,
// and AltGr's Left Ctrl completing a chord with Left Ctrl in it.
TEST_F(KeyboardHookTest, AChosenChordInToggleModeStartsAndStopsAtSuccessivePresses) {
    RightCtrlRightShiftPTT ptt([&] { on_start(); }, [&] { on_stop(); }, {}, &tap,
                               Hotkey{{Key::LeftCtrl, Key::Pause}, HotkeyMode::toggle});
    ptt.start();
    const INPUT pause_down = key(VK_PAUSE, 0x45, 0),
                pause_up = key(VK_PAUSE, 0x45, KEYEVENTF_KEYUP);
    // AltGr with Pause: its Left Ctrl is not the user's.
    send_and_wait({key(VK_LCONTROL, 0x21D, 0), key(VK_RMENU, 0x38, KEYEVENTF_EXTENDEDKEY),
                   pause_down, pause_up,
                   key(VK_RMENU, 0x38, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP),
                   key(VK_LCONTROL, 0x21D, KEYEVENTF_KEYUP)});
    EXPECT_EQ(starts, 0);
    // The default chord does nothing either.
    send_and_wait(chord(true, 3));
    EXPECT_EQ(starts, 0);
    send_and_wait({lctrl(false), pause_down, pause_down, pause_down, pause_up, lctrl(true)});
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 0) << "the release does not stop a toggled recording";
    send_and_wait({pause_down, lctrl(false), lctrl(false), lctrl(true), pause_up});
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    ptt.stop();
}

}  // namespace
