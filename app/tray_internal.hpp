// The tray program's internals, shared by app/'s sources and its tests: the tray
// presentation's drawing and texts, and program start before the tray loop. Not part of the
// module's interface (voxmere_tray.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "voxmere/voxmere_tray.hpp"

namespace voxmere::tray {

// A 64x64 opaque image: bg fill, rounded outline, the letter in fg at (22, 18), the dot in fg.
// Colours are "#rrggbb"; a malformed colour or a letter without a built-in glyph throws Error.
// Its draw_at draws the same icon at other sizes (_draw_icon).
Image _make_icon(std::string_view bg, std::string_view fg = "#ffffff", std::string_view text = "V");
// The same icon at size x size pixels (at least MIN_DRAWN_ICON_SIZE), drawn for that grid
// rather than scaled: at 64 the design above; smaller, a one-pixel outline, a letter of at least
// 7 x 7 pixels with strokes two wide, and a dot of at least 5 pixels across.
Image _draw_icon(std::string_view bg, std::string_view fg, std::string_view text, int size);

// Draws the six state images (ICON_INIT ...) once at program start (main thread, before any
// other thread exists); later calls draw nothing.
void _draw_state_images();

// The state table's row of each state: its code (what the log and the menu say), its image
// and its Hungarian label.
struct StateRow {
    State state;
    std::string_view code;
    const Image* image;
    std::string_view label;
};
const StateRow& _state_row(State st) noexcept;
// "Voxmere - <label>" with " | <extra>" (trimmed, line feeds as spaces, at most 60 characters)
// when extra is not empty.
std::string _title_text(std::string_view label, std::string_view extra);
// The "done" notification's preview: trimmed, line feeds as spaces, at most 80 characters.
std::string _preview(std::string_view text);

// A notification's message fits Windows' balloon (256 UTF-16 units with the terminating zero)
// when it is at most this long.
inline constexpr std::size_t MAX_NOTIFICATION_UNITS = 254;
// The "Voxmere hiba" message for a failed back-end start: a short Hungarian text within
// MAX_NOTIFICATION_UNITS (the log keeps the full English description). For missing model files
// it names the files and always the whole folder to put them in, and readme (the user's README:
// README.txt beside the Windows program); for any other failure, its kind in Hungarian and then
// as much of the English message as fits. At most max_units long, so that the retry hint fits
// after it.
std::string _startup_error_notice(std::exception_ptr e, std::string_view readme,
                                  std::size_t max_units = MAX_NOTIFICATION_UNITS);
// The length of a UTF-8 text in UTF-16 units, as Windows counts a balloon's text.
std::size_t _utf16_units(std::string_view utf8);
// The "Voxmere hiba" message after a failed formatting: where the recognised text is, its
// preview, then as much of the error (which names the file) as fits MAX_NOTIFICATION_UNITS.
std::string _unformatted_notice(std::string_view text, bool on_clipboard, std::string_view error);
// The "Voxmere hiba" message for an unusable settings file, within MAX_NOTIFICATION_UNITS.
std::string _file_problem_notice(std::string_view problem);

// ---- The controller's state machine -------------------------------------------------------

// The state machine that every report passes through. The display follows the newest
// dictation that has not ended: a new press takes it over at once ("rec"), and the reports of an
// earlier dictation still at work are logged but not shown. When the followed dictation ends
// while an earlier one still works (a press that recorded nothing), the display goes back to
// that one. The controller's own reports are always shown. A dictation ends with its "idle".
class TrayApp::States {
  public:
    State shown() const {
        std::lock_guard lock(_mutex);
        return _shown;
    }
    // The controller's own report.
    State controller(State st) {
        std::lock_guard lock(_mutex);
        return _shown = st;
    }
    // A press began a recording: a new dictation, followed from now on. Its number.
    std::uint64_t begin() {
        std::lock_guard lock(_mutex);
        const std::uint64_t n = ++_last;
        _live[n] = State::rec;
        _shown = State::rec;
        return n;
    }
    // A report of dictation n: the state now shown, or nothing when the display follows
    // another dictation.
    std::optional<State> dictation(std::uint64_t n, State st) {
        std::lock_guard lock(_mutex);
        if (st == State::idle) {
            _live.erase(n);
            if (!_live.empty()) {
                const auto newest = std::prev(_live.end());
                if (newest->first > n) return std::nullopt;
                return _shown = newest->second;
            }
            return _shown = State::idle;
        }
        const auto it = _live.find(n);
        if (it == _live.end()) return std::nullopt;  // ended already, or never begun
        it->second = st;
        if (std::prev(_live.end())->first != n) return std::nullopt;
        return _shown = st;
    }
    // Dictation n ended without a report of its own (its press failed or was discarded).
    void end(std::uint64_t n) {
        std::lock_guard lock(_mutex);
        _live.erase(n);
    }
    // Whether the display follows dictation n (the newest that has not ended).
    bool follows(std::uint64_t n) const {
        std::lock_guard lock(_mutex);
        return !_live.empty() && std::prev(_live.end())->first == n;
    }

  private:
    mutable std::mutex _mutex;
    State _shown = State::indul;
    std::uint64_t _last = 0;               // the newest dictation's number
    std::map<std::uint64_t, State> _live;  // the dictations not yet ended, by number
};

// ---- Program start ------------------------------------------------------------------------

// Program start up to the tray loop, on the main thread: the base folder (BASE_DIR) and its
// seeding, the log file, the state images, "voxmere_tray start" and the controller. Throws on
// failure; the log exists only once the base folder does. When claim_instance is given and
// returns false (another Voxmere runs in this session), nothing more is started: the user is
// told (_announce_already_running) and the result is null.
std::unique_ptr<TrayApp> _start_program(
    Backend backend, const app_paths::Environment& env = app_paths::system_environment(),
    const std::function<bool()>& claim_instance = {});

// Logs ALREADY_RUNNING_MESSAGE and shows it as the notification "Voxmere" on an icon of its own
// for ALREADY_RUNNING_SHOW_S; returns once that icon is gone. Opens no microphone, installs no
// hook.
void _announce_already_running(const Backend& backend);

}  // namespace voxmere::tray
