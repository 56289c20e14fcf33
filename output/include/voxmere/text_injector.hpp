// text_injector: delivers the program's output to whichever window has the keyboard focus.
//
// Lower half: key batches. Every character goes out as its own batch of Unicode key events, so
// that what arrives does not depend on the keyboard layout; line feed, tab, Backspace and the
// Ctrl chords are virtual-key events. Upper half: when typing fails, the text is pasted through
// the clipboard, whose previous Unicode text is put back once the window has had time to read
// the pasted one. Neither the pasted text nor the one put back is kept by the system's
// clipboard history. Before typing, the foreground window is checked: the system drops synthetic
// input into a window of a higher integrity level (an elevated program) without any error, so
// such a window gets nothing typed and the text is left on the clipboard for the user instead.
//
// Usage:
//     voxmere::output::inject_text_with_fallback("Jó reggelt");   // types "Jó reggelt "
//     voxmere::output::send_ctrl_z();
//
// Threads: every operation runs on the calling thread and holds nothing between calls; several
// threads may type at once, their output then mixes one batch (one character or chord) at a
// time. paste_text_via_clipboard and inject_text_with_fallback may block for
// CLIPBOARD_RESTORE_DELAY_S. Failures are exceptions: an incompletely inserted batch raises
// voxmere::OsError (TypingError from type_text), a failed clipboard write raises OsError.
//
// The facilities behind the operations (InputSender, Clipboard) have one implementation per
// operating system; tests pass their own through the Output forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voxmere/errors.hpp"

// <windows.h> defines several of the names below as macros; keep them out of the declarations
// whichever header comes first.
#pragma push_macro("INPUT_KEYBOARD")
#pragma push_macro("KEYEVENTF_KEYUP")
#pragma push_macro("KEYEVENTF_UNICODE")
#pragma push_macro("VK_BACK")
#pragma push_macro("VK_TAB")
#pragma push_macro("VK_RETURN")
#pragma push_macro("VK_CONTROL")
#undef INPUT_KEYBOARD
#undef KEYEVENTF_KEYUP
#undef KEYEVENTF_UNICODE
#undef VK_BACK
#undef VK_TAB
#undef VK_RETURN
#undef VK_CONTROL

namespace voxmere::output {

// The Win32 values the batches are made of. Win32 has no names for the letter keys; their codes
// are the upper-case ASCII letters.
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 2;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 4;
inline constexpr std::uint16_t VK_BACK = 8;
inline constexpr std::uint16_t VK_TAB = 9;
inline constexpr std::uint16_t VK_RETURN = 13;
inline constexpr std::uint16_t VK_CONTROL = 17;
inline constexpr std::uint16_t VK_V = 86;
inline constexpr std::uint16_t VK_Z = 90;

// How long the pasted text stays on the clipboard after Ctrl+V has been queued. The focused
// window reads the clipboard only when it handles the keystroke; restoring earlier would make
// it paste the user's old text instead of the dictation.
inline constexpr double CLIPBOARD_RESTORE_DELAY_S = 0.5;

// The fields of one keyboard event that the program sets; time and extra info are always 0.
struct KeyInput {
    std::uint16_t wVk = 0;
    std::uint16_t wScan = 0;
    std::uint32_t dwFlags = 0;
    friend bool operator==(const KeyInput&, const KeyInput&) = default;
};

// Inserts key events into the system's input stream.
class InputSender {
  public:
    virtual ~InputSender() = default;
    struct Result {
        std::size_t inserted;  // events the system took, in order from the first
        int error_code;        // the OS error code, read straight after the call; 0 when complete
    };
    // One system call for the whole batch, whose events are never interleaved with other input.
    // Safe to call from any thread.
    virtual Result send(std::span<const KeyInput> batch) = 0;
};

// Whether a text put on the clipboard may enter the system's clipboard history and cloud
// clipboard. The paste's own text and the user's text put back after it are kept out: the one
// is a dictation on its way through, the other is already there.
enum class ClipboardHistory { excluded, allowed };

// The system clipboard, in its Unicode text format only. Opened for one read or one write at a
// time and never held between calls.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The code units up to the first NUL; absent when the clipboard is busy or has no Unicode
    // text. An empty text is not absent.
    virtual std::optional<std::u16string> get_text() = 0;
    // Replaces the clipboard's whole content (every format) by units; throws OsError. Excluded
    // from the history, the text goes with the markers that the system's clipboard history
    // honours (on Windows three registered formats; X11 has no such thing). A marker that cannot
    // be added leaves the text unmarked rather than the operation failed.
    virtual void set_text(std::u16string_view units, ClipboardHistory history) = 0;
};

// The mandatory integrity levels of our process and of the process that owns the foreground
// window, as Windows' token label RIDs (0x1000 low, 0x2000 medium, 0x3000 high, 0x4000 system).
struct IntegrityLevels {
    std::optional<std::uint32_t> ours;    // absent when our own token cannot be read
    std::optional<std::uint32_t> target;  // absent when there is no foreground window, or its
                                          // level could not be read
    bool target_refused = false;          // its process or token denied us access
    friend bool operator==(const IntegrityLevels&, const IntegrityLevels&) = default;
};

// The window that synthetic input would reach.
class ForegroundWindow {
  public:
    virtual ~ForegroundWindow() = default;
    // Reads the levels now; never throws. Safe to call from any thread.
    virtual IntegrityLevels integrity_levels() = 0;
};

// The facilities of this system. On a build without them, their operations throw voxmere::Error.
// The foreground window of a system without integrity levels never reports one.
InputSender& system_input_sender();
Clipboard& system_clipboard();
ForegroundWindow& system_foreground_window();

// The facilities an operation works on. An empty sleep means std::this_thread::sleep_for; a null
// foreground means that typing is never held back.
struct Output {
    InputSender& input;
    Clipboard& clipboard;
    std::function<void(double seconds)> sleep;
    ForegroundWindow* foreground = nullptr;
};
// system_input_sender(), system_clipboard(), a real sleep and system_foreground_window().
Output system_facilities();

// Raised by type_text when a batch was not inserted in full. typed_chars counts the characters
// (code points, the trailing space included) delivered in full before the failing one.
class TypingError : public OsError {
  public:
    TypingError(int code, const std::string& context, std::size_t typed_chars)
        : OsError(code, context), typed_chars_(typed_chars) {}
    std::size_t typed_chars() const noexcept { return typed_chars_; }

  private:
    std::size_t typed_chars_;
};

// --- Key batches ---------------------------------------------------------------------------

// Types UTF-8 text, plus one space when add_trailing_space is set (not for an empty text); one
// batch per character, line feed as Enter, tab as Tab. Raises TypingError at the first batch
// not inserted in full, TextError for malformed UTF-8 (before anything is sent).
void type_text(InputSender& input, std::string_view text, bool add_trailing_space = true);
void send_ctrl_z(InputSender& input);
void send_backspace(InputSender& input);
void send_ctrl_v(InputSender& input);

void type_text(const Output& out, std::string_view text, bool add_trailing_space = true);
void send_ctrl_z(const Output& out);
void send_backspace(const Output& out);
void send_ctrl_v(const Output& out);

void type_text(std::string_view text, bool add_trailing_space = true);
void send_ctrl_z();
void send_backspace();
void send_ctrl_v();

// --- Clipboard paste -----------------------------------------------------------------------

// Saves the clipboard's Unicode text, sets text, sends Ctrl+V, waits CLIPBOARD_RESTORE_DELAY_S
// and puts the saved text back (when there was one; a failed restore is ignored). A failure of
// the set or of Ctrl+V passes on, and then nothing is put back. Both texts are set excluded from
// the clipboard history.
void paste_text_via_clipboard(const Output& out, std::string_view text);
void paste_text_via_clipboard(std::string_view text);

// Where inject_text_with_fallback left a text.
enum class Delivery {
    typed,         // typed into the focused window (or pasted there after typing failed)
    on_clipboard,  // the window would have dropped it: it is on the clipboard for the user
};

// Types text (with a trailing space when asked); when typing fails, pastes what was not typed:
// the characters from the failing one on. When the foreground window runs at a higher integrity
// level (_input_blocked), nothing is typed: the text (with its space) replaces the clipboard's
// content, allowed into the history, for the user to paste, and the result says so. Raises only
// when the paste fails too, or when the text cannot be put on the clipboard for the user. An
// empty text does nothing.
Delivery inject_text_with_fallback(const Output& out, std::string_view text,
                                   bool add_trailing_space = true);
Delivery inject_text_with_fallback(std::string_view text, bool add_trailing_space = true);

// Replaces the clipboard's content by text, allowed into the history, for the user to paste;
// types nothing. Raises OsError when the clipboard refuses it.
void leave_on_clipboard(const Output& out, std::string_view text);
void leave_on_clipboard(std::string_view text);

}  // namespace voxmere::output

#pragma pop_macro("VK_CONTROL")
#pragma pop_macro("VK_RETURN")
#pragma pop_macro("VK_TAB")
#pragma pop_macro("VK_BACK")
#pragma pop_macro("KEYEVENTF_UNICODE")
#pragma pop_macro("KEYEVENTF_KEYUP")
#pragma pop_macro("INPUT_KEYBOARD")
