// Push-to-talk: turns the system-wide stream of key events into one on_start call when every key
// of the chosen chord is held (Right Ctrl + Right Shift unless the user chose another) and one
// on_stop call when that chord breaks; in toggle mode the chord's first forming starts and its
// next forming stops.
//
//   voxmere::hotkey::RightCtrlRightShiftPTT ptt(on_start, on_stop, on_error, nullptr, hotkey);
//   ptt.start();   // installs the system keyboard hook; throws when that fails
//   ...
//   ptt.stop();    // removes it (at quit)
//
// Threads: on_start and on_stop run on the keyboard hook's own thread, one key event at a time;
// the next event waits until they return, so they may take as long as writing a file. start(),
// stop() and restart() are called from other threads; they take turns, so any of them may be
// called while another is under way.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxmere::hotkey {

// The keys a chord may be made of (those that both systems' hooks report as keys of their own),
// and Other for the rest. The assistant (Copilot) key has no code of its own: Windows and Linux
// both see it as Left Win + Left Shift + F23, so F23 stands for it.
enum class Key : std::uint8_t {
    LeftCtrl,
    RightCtrl,
    LeftShift,
    RightShift,
    LeftAlt,
    RightAlt,
    LeftWin,
    RightWin,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
    F21,
    F22,
    F23,
    F24,
    Pause,
    ScrollLock,
    Insert,
    // Every other key (letters, digits, a synthesised Unicode keystroke): what the hooks report
    // for a key no chord can use. No setting names it.
    Other,
};

enum class HotkeyMode : std::uint8_t { hold, toggle };

struct Hotkey {
    std::vector<Key> keys{Key::RightCtrl, Key::RightShift};
    HotkeyMode mode = HotkeyMode::hold;
    bool operator==(const Hotkey&) const = default;
};

// The name used in settings.json ("RightCtrl", "F13", "ScrollLock"); "Copilot" is F23. Other
// has no such name: key_from_name never returns it and key_name gives "Other".
std::optional<Key> key_from_name(std::string_view name);
std::string_view key_name(Key key);
// The keys' Hungarian names joined by " + ": "jobb Ctrl + jobb Shift".
std::string hotkey_text_hu(const std::vector<Key>& keys);
// The chord named by names, checked: one to three known keys, none twice, and not a lone
// modifier (Ctrl, Shift, Alt or Win alone would fire while typing). Throws Error(ErrorKind::hotkey)
// saying what is wrong.
std::vector<Key> parse_chord(const std::vector<std::string>& names);
// "hold" or "toggle"; throws Error(ErrorKind::hotkey) for anything else.
HotkeyMode parse_mode(std::string_view mode);

// A press or an automatic repeat (neither system's hook tells them apart) is down; a release up.
enum class KeyTransition : std::uint8_t { down, up };

// One key press, automatic repeat or release, as the keyboard hook facility reports it. The
// hooks decide which key it is (Right Ctrl is the extended Ctrl, AltGr's own Left Ctrl on
// Windows is Other, a Unicode keystroke is Other whatever its scan field holds).
struct KeyEvent {
    Key key = Key::Other;
    KeyTransition transition = KeyTransition::down;
    bool operator==(const KeyEvent&) const = default;
};

using HookCallback = std::function<void(const KeyEvent&)>;
using ErrorCallback = std::function<void(std::exception_ptr)>;

// The system-wide keyboard hook facility (one implementation per OS).
class KeyboardHook {
  public:
    virtual ~KeyboardHook() = default;
    using Handle = std::uint64_t;

    // Installs a hook and blocks until it is in place; throws (OsError on Windows) when it cannot
    // be installed. Every key event is passed to callback one at a time, in the order in which
    // it happened, on a thread of the facility's own. An exception escaping callback is handed
    // to on_error on that thread (dropped when on_error is empty) and never ends the hook. With
    // suppress false every event also reaches the focused application unchanged.
    virtual Handle install(HookCallback callback, bool suppress, ErrorCallback on_error) = 0;

    // Removes a hook installed by install(). Returns after a callback in progress has returned;
    // events not yet delivered are discarded and the callback is never called again. Throws when
    // the handle is unknown or the system refuses; the hook then stays installed.
    virtual void remove(Handle h) = 0;
};

// The process's keyboard hook facility. On Windows a low-level keyboard hook; on Linux the X11
// facility where the build has one, otherwise a stand-in whose install() throws voxmere::Error.
KeyboardHook& system_keyboard_hook();

// The chord detector, named for its default chord (Right Ctrl + Right Shift); the chord is any
// chosen set of keys. Knows nothing of recording: the two callbacks decide what a chord does.
// Rules: in hold mode on_start comes once when the last key of the chord goes down and on_stop
// once at the first release of one of them; auto-repeats change nothing, other keys are
// ignored. In toggle mode each forming of the chord calls on_start and on_stop in turn.
class RightCtrlRightShiftPTT {
  public:
    // Installs nothing. on_error is handed to the facility at install and receives whatever
    // escapes on_start or on_stop. hook nullptr means system_keyboard_hook(). hotkey must hold a
    // chord that parse_chord accepts.
    RightCtrlRightShiftPTT(std::function<void()> on_start, std::function<void()> on_stop,
                           ErrorCallback on_error = {}, KeyboardHook* hook = nullptr,
                           Hotkey hotkey = {});
    // Removes a hook that is still installed, since its callback refers to this object.
    ~RightCtrlRightShiftPTT();
    RightCtrlRightShiftPTT(const RightCtrlRightShiftPTT&) = delete;
    RightCtrlRightShiftPTT& operator=(const RightCtrlRightShiftPTT&) = delete;

    // Installs the hook (suppression off) unless one is installed already. A failure passes to
    // the caller and leaves no hook behind.
    void start();
    // Removes the hook when one is installed; keeps the chord's state and calls neither
    // callback. A failure passes to the caller and the hook stays installed.
    void stop();
    // For when the system may have dropped the hook without a word (after sleep, after the
    // session was locked): removes it and installs a new one, on a thread of its own as always.
    // The chord starts afresh, since releases may have gone by unseen: every key counts as up, and
    // a chord (or a toggled recording) that was active ends with on_stop, called on this thread
    // before the new hook delivers anything (a failure of it goes to on_error). Does nothing unless
    // start() has run and stop() has not since. A failure to remove or install passes to the
    // caller; after a failed install the next restart() tries again.
    void restart();

    const Hotkey& hotkey() const { return _hotkey; }

  private:
    KeyboardHook& _facility();
    void _install();
    // The hook's callback. Failures of on_start/on_stop pass out of it to the facility, after
    // the chord's state has changed.
    void _handle_event(const KeyEvent& event);

    std::function<void()> _on_start;
    std::function<void()> _on_stop;
    ErrorCallback _on_error;
    KeyboardHook* _keyboard_hook;
    const Hotkey _hotkey;
    // Touched by the hook's thread only, and by restart() while no hook delivers.
    std::vector<bool> _held;     // per chord key: the last event seen for it was a press
    bool _combo_active = false;  // on_start called and on_stop not yet since
    // Toggle mode: the chord is complete now (its forming has toggled; repeats do not).
    bool _chord_formed = false;

    std::mutex _hook_mutex;  // start, stop and restart take turns
    std::optional<KeyboardHook::Handle> _hook;
    bool _started = false;  // start() has installed a hook; stop() has not run since
};

}  // namespace voxmere::hotkey
