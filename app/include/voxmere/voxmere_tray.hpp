// voxmere_tray: the dictation controller (TrayApp), the tray presentation (state images,
// labels, title, menu texts, notifications, menu actions) and program start (run_voxmere).
//
// Threads (see TrayApp): construction and run() on the main thread; _setup on the tray
// facility's set-up thread; late_show, _initialize_backend and every worker on background
// threads that are never joined; on_start/on_stop/_on_hotkey_error on the keyboard hook's
// thread; the menu actions on the tray loop. Shared fields are atomics or Synchronized values.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "voxmere/app_paths.hpp"
#include "voxmere/tray_icon.hpp"

namespace voxmere::recognition {
class SpeechModel;
struct ModelRequest;
}  // namespace voxmere::recognition

namespace voxmere::tray {

// Module settings.
inline constexpr std::string_view MODEL_NAME = "small";
inline constexpr std::string_view LANGUAGE = "hu";
inline constexpr int BEAM_SIZE = 8;
inline constexpr bool NOTIFY_ON_STARTUP = true;
inline constexpr bool NOTIFY_ON_DONE = true;
inline constexpr bool NOTIFY_ON_ERROR = true;

inline constexpr int PREROLL_MS = 400;
inline constexpr std::string_view DEFAULT_HOTKEY_TEXT = "jobb Ctrl + jobb Shift";
// After the keys in toggle mode.
inline constexpr std::string_view TOGGLE_MODE_TEXT =
    " (kapcsolo: egy nyomas indit, a kovetkezo leallit)";
inline constexpr double LATE_SHOW_DELAY_S = 0.25;
inline constexpr double DONE_PAUSE_S = 0.35;
inline constexpr double ERROR_PAUSE_S = 0.6;
// A second start tells the user and ends; its icon stays this long for the notification.
inline constexpr std::string_view ALREADY_RUNNING_MESSAGE = "Mar fut egy Voxmere.";
inline constexpr double ALREADY_RUNNING_SHOW_S = 5.0;

// The "done" notification's message when the text could not be typed into an elevated window
// and waits on the clipboard instead.
inline constexpr std::string_view ELEVATED_WINDOW_MESSAGE =
    "Rendszergazdai ablak: a szoveg a vagolapon van (Ctrl+V)";
// After a failed formatting: the recognised text waits on the clipboard, or could not.
inline constexpr std::string_view UNFORMATTED_ON_CLIPBOARD_MESSAGE =
    "A felismert szoveg formazas nelkul a vagolapon van (Ctrl+V):";
inline constexpr std::string_view UNFORMATTED_LOST_MESSAGE = "A felismert szoveg:";
// A settings file that is present but unusable.
inline constexpr std::string_view DEFAULTS_STAND_MESSAGE = "Az alapertekek ervenyesek.";

// A press before the model is loaded is answered, never dropped without a word.
inline constexpr std::string_view STILL_LOADING_MESSAGE =
    "A modell meg betoltodik, a diktalas utana indithato.";
// The microphone stream was lost, came back, or is missing at a press.
inline constexpr std::string_view MICROPHONE_RETRY_MESSAGE =
    "A Voxmere nehany masodpercenkent ujraprobalja.";
inline constexpr std::string_view MICROPHONE_BACK_MESSAGE = "A mikrofon ujra mukodik.";
inline constexpr std::string_view NO_MICROPHONE_MESSAGE =
    "Nincs mikrofon, a diktalas nem indult. A Voxmere ujraprobalja.";
// The microphone entry and its submenu.
inline constexpr std::string_view MICROPHONE_MENU_TEXT = "Mikrofon";
inline constexpr std::string_view DEFAULT_MICROPHONE_MARK = " (alapertelmezett)";
// A menu shown after this long since the microphones were last listed lists them again.
inline constexpr double MICROPHONE_LIST_REFRESH_S = 3.0;

// After a failed start: the chord or the status entry tries the failed step again.
inline constexpr std::string_view RETRY_HINT_MESSAGE =
    "Javitsd a hibat, majd nyomd meg a hotkeyt vagy valaszd az Allapot menupontot: a Voxmere "
    "ujraprobalja.";

// ---- Presentation -------------------------------------------------------------------------

// A 64x64 opaque image: bg fill, rounded outline, the letter in fg at (22, 18), the dot in fg.
// Colours are "#rrggbb"; a malformed colour or a letter without a built-in glyph throws Error.
// Its draw_at draws the same icon at other sizes (_draw_icon).
Image _make_icon(std::string_view bg, std::string_view fg = "#ffffff", std::string_view text = "V");
// The same icon at size x size pixels (at least MIN_DRAWN_ICON_SIZE), drawn for that grid
// rather than scaled: at 64 the design above; smaller, a one-pixel outline, a letter of at least
// 7 x 7 pixels with strokes two wide, and a dot of at least 5 pixels across.
Image _draw_icon(std::string_view bg, std::string_view fg, std::string_view text, int size);

// The six state images, drawn once at program start by _draw_state_images() (main thread,
// before any other thread exists; later calls draw nothing) and read-only afterwards.
extern Image ICON_INIT, ICON_IDLE, ICON_REC, ICON_WORK, ICON_DONE, ICON_ERR;
void _draw_state_images();

// The controller's states. The state table (tray_presentation.cpp) gives each its code (what
// the log, the menu and the recognition core's reports say), its image and its label.
enum class State : std::uint8_t { indul, betoltes, idle, rec, transcribing, done, error };

struct StateRow {
    State state;
    std::string_view code;
    const Image* image;
    std::string_view label;
};
const StateRow& _state_row(State st) noexcept;
// The state with this code, or nothing for a code outside the table.
std::optional<State> _state_from_code(std::string_view code) noexcept;

// A reported state: one of State, or a code outside the table, kept as it came so that the log,
// the menu and the title show it unchanged (with the grey image).
class StateCode {
  public:
    StateCode(State st) noexcept : state_(st) {}
    StateCode(std::string_view code);
    StateCode(const std::string& code) : StateCode(std::string_view(code)) {}
    StateCode(const char* code) : StateCode(std::string_view(code)) {}

    std::string_view code() const noexcept;
    std::string_view label() const noexcept;
    const Image& image() const noexcept;

    bool operator==(State st) const noexcept { return !other_ && state_ == st; }
    friend bool operator==(const StateCode& a, std::string_view code) noexcept {
        return a.code() == code;
    }
    friend std::ostream& operator<<(std::ostream& out, const StateCode& st) {
        return out << st.code();
    }

  private:
    State state_ = State::idle;
    std::optional<std::string> other_;  // the code outside the table
};

// By code; a code outside the table gives ICON_IDLE and the code itself as the label.
const Image& _image_for_state(std::string_view st);
std::string _state_to_hu(std::string_view st);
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

// ---- Back-end seams -----------------------------------------------------------------------
// The controller reaches the recorder, the recognition core and the chord detector only
// through these; composition.cpp binds the real modules, the tests bind fakes.

// One finished recording: frames x channels interleaved samples in [-1, 1].
struct Recording {
    std::vector<float> samples;
    int sample_rate = 16000;
    int channels = 1;
};

class Recorder {
  public:
    virtual ~Recorder() = default;
    virtual void start_stream() = 0;
    virtual void start_recording() = 0;
    // The recording, or nothing when nothing usable was recorded. Touches no file.
    virtual std::optional<Recording> stop_recording() = 0;
    // Writes last_dictation.wav (through its .tmp); throws when it cannot.
    virtual void save_wav(const Recording& recording) = 0;
    virtual void close() = 0;
    // False while the stream is lost (until the recorder has reopened it); a press then records
    // nothing.
    virtual bool stream_ok() const { return true; }
    // Set before start_stream. Told on the recorder's own thread, once each, when the running
    // stream is lost and when it works again; neither may wait for the tray loop.
    virtual void watch_stream(std::function<void(std::exception_ptr)> on_lost,
                              std::function<void()> on_restored) {
        (void)on_lost;
        (void)on_restored;
    }
    // Records from this microphone (Microphone::id; empty: the system's default) from now on:
    // before start_stream it names the device to open; on a running stream it reopens the
    // stream on it at once, the pre-roll starting afresh. Throws when the device cannot be
    // opened; the previous one stays in use then.
    virtual void use_device(const std::string& id) { (void)id; }
};

// One of the system's microphones: the id that settings.json keeps, and the name shown.
struct Microphone {
    std::string id;
    std::string name;
    bool is_default = false;
    bool operator==(const Microphone&) const = default;
};

// What one dictation delivered: the text (without its trailing space), and whether it only
// went to the clipboard because the focused window would have dropped typed input.
struct DictationResult {
    std::string text;
    bool left_on_clipboard = false;
    // For the log: the recording's length, the recognition's and the typing's time (seconds).
    double recording_seconds = 0;
    double recognition_seconds = 0;
    double typing_seconds = 0;
    // The formatter failed (its error description): text is then the recognised text,
    // unformatted and untyped, left on the clipboard when left_on_clipboard is set.
    std::string format_error;
    // An action name that is neither UNDO nor BACKSPACE; nothing was done for it.
    std::string unknown_action;
    // Settings files that were present but unusable, one line each; the defaults stood in.
    std::vector<std::string> file_problems;
};

class DictationCore {
  public:
    // Transcribes, formats and delivers one recording.
    using Transcription = std::function<DictationResult()>;
    virtual ~DictationCore() = default;
    // Called on the hook's thread at the release. The samples go to the recogniser from
    // memory, so neither a failed WAV write nor a later dictation writing the same file can
    // change this one's audio. A failure to prepare them is held and thrown by the job.
    virtual Transcription take_audio(Recording recording) = 0;
    // The model the user chose in settings.json; empty for the program's own.
    virtual std::string model_label() const { return {}; }
    // Settings files read at the start that were present but unusable, one line each.
    virtual std::vector<std::string> file_problems() const { return {}; }
};

class ChordDetector {
  public:
    virtual ~ChordDetector() = default;
    virtual void start() = 0;  // installs the keyboard hook
    virtual void stop() = 0;   // removes it
    // Installs it anew with the chord reset (an active chord ends with on_stop); does nothing
    // unless started and not stopped since. Throws when the hook cannot be renewed.
    virtual void
    restart() = 0;  // The chord in Hungarian, for the tray's texts: "jobb Ctrl + jobb Shift".
    virtual std::string hotkey_text() const { return std::string(DEFAULT_HOTKEY_TEXT); }
};

struct CoreSettings {
    std::filesystem::path base_dir;
    std::string model_name;
    std::string language;
    int beam_size = 0;
};

using StateCallback = std::function<void(const std::string&)>;

struct Backend {
    std::function<std::unique_ptr<Recorder>(const std::filesystem::path& base_dir, int preroll_ms)>
        make_recorder;
    // Loads the model (it may report progress) and returns once it is loaded; the state stays
    // "betoltes" meanwhile.
    std::function<std::unique_ptr<DictationCore>(const CoreSettings&, StateCallback on_state,
                                                 StateCallback on_progress)>
        make_core;
    // The chord the user chose in base_dir's settings.json; throws when that choice is invalid.
    std::function<std::unique_ptr<ChordDetector>(
        const std::filesystem::path& base_dir, std::function<void()> on_start,
        std::function<void()> on_stop, std::function<void(std::exception_ptr)> on_error)>
        make_detector;
    TrayFactory make_tray = create_tray_icon;
    std::function<void(double seconds)> sleep = default_sleep;
    // Starts a background thread that is never joined.
    std::function<void(std::function<void()>)> spawn = default_spawn;
    std::function<void(const std::filesystem::path&)> open_path;  // empty: the system's opener
    // Puts a text on the clipboard as plain text, kept out of the clipboard history; throws when
    // it cannot. Empty: the last dictation cannot be copied (its entry is greyed out).
    std::function<void(const std::string&)> copy_text;
    // Start at login: whether the per-user entry starts this program, and adding or removing it
    // (throws on failure). Empty: the entry is greyed out.
    std::function<bool()> autostart_enabled;
    std::function<void(bool)> set_autostart;
    // The system's microphones, the default first; throws when they cannot be listed. May block
    // briefly (the audio server). Empty: the microphone cannot be chosen (the entry is greyed out).
    std::function<std::vector<Microphone>()> list_microphones;
    // The microphone saved in base_dir's settings.json ("" for none); throws when that setting
    // is invalid. Empty: none is saved.
    std::function<std::string(const std::filesystem::path& base_dir)> saved_microphone;
    // Saves the choice there, keeping the file's other settings; throws when it cannot.
    std::function<void(const std::filesystem::path& base_dir, const std::string& id)>
        save_microphone;

    static void default_sleep(double seconds);
    static void default_spawn(std::function<void()> fn);
};

// One whole value read and written under its own lock.
template <class T>
class Synchronized {
  public:
    Synchronized() = default;
    explicit Synchronized(T v) : value_(std::move(v)) {}
    T load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

// ---- The controller -----------------------------------------------------------------------

class TrayApp {
  public:
    // Creates the tray icon ("Voxmere", ICON_INIT, title "Voxmere") with its ten entries and
    // logs. _draw_state_images() must have run.
    explicit TrayApp(Backend backend, std::filesystem::path base_dir = app_paths::BASE_DIR);
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    void run();  // main thread; returns when quit stopped the loop
    void _setup(TrayIcon& icon);
    void late_show();
    void _initialize_backend();
    void on_state(const StateCode& st);
    void on_start();
    void on_stop();
    void worker(DictationCore::Transcription transcription);
    // Switching off ends and discards a recording under way.
    void toggle_enabled(TrayIcon& icon, const MenuItem& item);
    void quit(TrayIcon& icon, const MenuItem& item);
    // A failure inside on_start/on_stop, handed back by the keyboard hook: logs and reports
    // "error" on the hook's thread; the notification and the later "idle" follow on a thread of
    // their own, since quitting waits for the hook's thread and a notification waits for the loop.
    void _on_hotkey_error(std::exception_ptr error) noexcept;
    // Model download progress from the core, shown in the title while the back end loads.
    void _on_progress(const std::string& text);
    // After sleep or an unlocked session (on the tray loop): renews the keyboard hook on a
    // thread of its own, so that the loop never waits for a callback in progress.
    void _on_session_event(SessionEvent event);
    // Logs "Hotkey hook ujra"; a failure is logged, reported as "error" and notified, and the
    // next session event tries again.
    void _renew_hotkey_hook(SessionEvent event);
    // A press that cannot record: while loading it is logged and answered; after a failed start
    // it starts the back end again (the steps that failed or never ran).
    void _on_press_before_ready();
    // After a failed start (the chord, or the status entry, which is enabled only then): logs
    // and starts the back end again on a thread of its own.
    void _retry_start();
    // The recorder's reports (on its own thread): logged, shown and notified once each.
    void _on_microphone_lost(std::exception_ptr error) noexcept;
    void _on_microphone_restored() noexcept;
    // Logs and notifies each unusable settings file once, while it stays so: a file read at
    // every dictation is told of again only after it was fine in between. from_start marks the
    // files read once at the start, which no dictation reads again.
    void _report_file_problems(const std::vector<std::string>& problems, bool from_start);

    void _set_icon_for_state(const StateCode& st);
    void _set_title(std::string_view extra = "");
    std::string _menu_state_text(const MenuItem& item) const;
    std::string _menu_enabled_text(const MenuItem& item) const;
    void _notify(const std::string& title, const std::string& message);
    void test_notify(TrayIcon& icon, const MenuItem& item);
    void open_folder(TrayIcon& icon, const MenuItem& item);
    void open_log(TrayIcon& icon, const MenuItem& item);
    // Puts the last delivered dictation on the clipboard again.
    void copy_last_dictation(TrayIcon& icon, const MenuItem& item);
    // Adds or removes the start at login, as the entry's check box was not.
    void toggle_autostart(TrayIcon& icon, const MenuItem& item);
    bool _autostart_checked() const;
    // The "Mikrofon" submenu: the microphones as last listed, the default marked and the one in
    // use checked. Lists them again on a thread of its own when MICROPHONE_LIST_REFRESH_S have
    // passed since the last listing.
    std::vector<MenuItem> _microphone_menu();
    // Chosen in the menu: switches on a thread of its own, since opening a device may block.
    void choose_microphone(const Microphone& mic);
    // Reopens the stream on mic, then saves the choice in settings.json; a failure of either is
    // logged and notified (a device that will not open leaves the previous one in use).
    void _switch_microphone(const Microphone& mic);
    // Lists the microphones and stores the list; a failure gives an empty list, logged when
    // log_failure is set (at the start: later a failed listing while the audio server is away
    // says nothing that the stream's loss does not). Refreshes the menu when the list changed.
    std::vector<Microphone> _list_microphones(bool log_failure = false);
    // At the back-end start, before the stream opens: names the saved microphone to the
    // recorder, or the default when it is not there (logged and notified with both names).
    // Throws when the saved setting is invalid.
    void _select_start_microphone(Recorder& r);
    // "Mikrofon: <name>" for the device in use.
    void _log_microphone_in_use();

    // The microphones as last listed, and the id of the one in use ("" the default).
    Synchronized<std::vector<Microphone>> microphones;
    Synchronized<std::string> microphone;

    Synchronized<StateCode> state{State::indul};
    std::atomic<bool> enabled{true};
    std::atomic<bool> ready{false};
    Synchronized<std::shared_ptr<Recorder>> rec;
    Synchronized<std::shared_ptr<DictationCore>> core;
    Synchronized<std::shared_ptr<ChordDetector>> hk;
    Synchronized<std::string> last_text;
    // The last text a dictation delivered (not emptied by the next press, unlike last_text);
    // in memory only.
    Synchronized<std::string> last_delivered;
    std::unique_ptr<TrayIcon> icon;

  private:
    // Notifies from a thread of its own: the hook's and the recorder's threads must not wait for
    // the tray loop, which may itself be waiting for them (quit).
    void _notify_later(std::string title, std::string message);
    // Ends a recording under way without using it.
    void _discard_recording();

    std::mutex _problems_mutex;
    std::vector<std::string> _start_problems_told;        // files read once at the start
    std::vector<std::string> _dictation_problems_told;    // files read at every dictation
    std::atomic<bool> _initializing{false};               // a back-end start runs
    std::atomic<bool> _press_accepted{false};             // the current press began a recording
    std::mutex _microphone_mutex;                         // one switch at a time
    std::atomic<bool> _listing_microphones{false};        // a refresh of the list runs
    std::atomic<std::int64_t> _microphones_listed_at{0};  // steady clock, ms; 0: never
    void _open(const std::filesystem::path& p);
    // Logs "HIBA <what>: " with the error description and notifies "Voxmere hiba".
    void _report_open_failure(const char* what, std::exception_ptr error) noexcept;

    Backend backend_;
    std::filesystem::path base_dir_;
};

// ---- Program start ------------------------------------------------------------------------

// Same type as recognition::ModelLoader.
using SpeechModelLoader =
    std::function<std::unique_ptr<recognition::SpeechModel>(const recognition::ModelRequest&)>;

struct ProgramOptions {
    SpeechModelLoader model_loader;  // empty: recognition::default_model_loader()
    TrayFactory make_tray = create_tray_icon;
};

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

// The real recorder, recognition core (with the given model loader) and chord detector.
// (composition.cpp, built where the audio, recognition and hotkey modules are.)
Backend system_backend(SpeechModelLoader model_loader = {});

// Program start on the main thread: base folder and seeding, the log file, the state images,
// the one-instance lock (InstanceLock), "voxmere_tray start", the controller and its tray loop.
// A failure before the loop runs is shown to the user (show_startup_error) and returns 1. After
// quit, or after a second start was announced, the process ends through std::quick_exit (status
// 0), so this does not return then: background threads are abandoned.
int run_voxmere(const ProgramOptions& options = {});

}  // namespace voxmere::tray
