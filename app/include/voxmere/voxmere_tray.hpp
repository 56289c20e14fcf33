// voxmere_tray: the dictation controller (TrayApp), the tray presentation (state images,
// labels, title, menu texts, notifications, menu actions) and program start (run_voxmere).
//
// Threads (see TrayApp): construction and run() on the main thread; the set-up on the tray
// facility's set-up thread; the delayed refresh, the back-end start and the notifications from
// the hook's and the recorder's threads on background threads that are never joined; every
// dictation on the one worker thread, which the controller stops and joins; on_start/on_stop
// on the keyboard hook's thread; the menu actions on the tray loop. Shared fields are atomics
// or Synchronized values.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <thread>
#include <vector>

#include "voxmere/app_paths.hpp"
#include "voxmere/dictation.hpp"
#include "voxmere/task_queue.hpp"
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
// At quit, how long the tray loop's end waits for a dictation still under way.
inline constexpr double WORKER_QUIT_WAIT_S = 2.0;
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

// A dictation whose only speech was under the voice filter's level floor: nothing was typed.
inline constexpr std::string_view TOO_QUIET_MESSAGE =
    "Tul halk volt a beszed, nem gepeltem semmit. Beszelj kozelebb a mikrofonhoz, vagy "
    "noveld a felvetel hangerejet.";
// After a failed start: the chord or the status entry tries the failed step again.
inline constexpr std::string_view RETRY_HINT_MESSAGE =
    "Javitsd a hibat, majd nyomd meg a hotkeyt vagy valaszd az Allapot menupontot: a Voxmere "
    "ujraprobalja.";

// ---- Presentation -------------------------------------------------------------------------

// The six state images, drawn once at program start (main thread, before any other thread
// exists) and read-only afterwards.
extern Image ICON_INIT, ICON_IDLE, ICON_REC, ICON_WORK, ICON_DONE, ICON_ERR;

// The controller's states. The state table (tray_presentation.cpp) gives each its code (what
// the log and the menu say), its image and its label.
enum class State : std::uint8_t { indul, betoltes, idle, rec, transcribing, done, error };

// ---- Back-end seams -----------------------------------------------------------------------
// The controller reaches the recorder, the recognition core and the chord detector only
// through these; composition.cpp binds the real modules, the tests bind fakes.

// One finished recording, the same value from the recorder seam to the recognition core.
using Recording = dictation::Recording;
// What one dictation delivered, as the core tells it.
using DeliveredText = dictation::DeliveredText;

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

class DictationCore {
  public:
    virtual ~DictationCore() = default;
    // Transcribes, formats and delivers one recording, reporting its stages through the
    // callback it was made with. Called on the dictation worker, one recording at a time, in
    // the order they were recorded; the samples come from memory, so neither a failed WAV
    // write nor a later dictation writing the same file changes this one. Throws when the
    // dictation fails (after reporting "error").
    virtual DeliveredText transcribe(Recording recording) = 0;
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
    virtual void restart() = 0;
    // The chord in Hungarian, for the tray's texts: "jobb Ctrl + jobb Shift".
    virtual std::string hotkey_text() const { return std::string(DEFAULT_HOTKEY_TEXT); }
};

struct CoreSettings {
    std::filesystem::path base_dir;
    std::string model_name;
    std::string language;
    int beam_size = 0;
};

// The core's reports of the dictation it carries out, and its download progress as text.
using StageCallback = std::function<void(dictation::Stage)>;
using ProgressCallback = std::function<void(const std::string&)>;

struct Backend {
    std::function<std::unique_ptr<Recorder>(const std::filesystem::path& base_dir, int preroll_ms)>
        make_recorder;
    // Loads the model (it may report progress) and returns once it is loaded; the state stays
    // "betoltes" meanwhile.
    std::function<std::unique_ptr<DictationCore>(const CoreSettings&, StageCallback on_state,
                                                 ProgressCallback on_progress)>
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
    // Creates the tray icon ("Voxmere", ICON_INIT, title "Voxmere") with its ten entries,
    // starts the dictation worker and logs. The state images must have been drawn.
    explicit TrayApp(Backend backend, std::filesystem::path base_dir = app_paths::BASE_DIR);
    // Stops the worker and waits for the dictation it carries out; the dictations still
    // waiting are dropped.
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // Main thread; returns when quit stopped the loop, after the worker has stopped (it waits
    // at most WORKER_QUIT_WAIT_S for a dictation under way, then leaves it to the process end).
    void run();
    // A report of the controller itself (start-up, microphone, hook, the switch): always
    // shown. The reports of a dictation go through the state machine (States) instead.
    void on_state(State st);
    // The chord's callbacks, on the keyboard hook's thread.
    void on_start();
    void on_stop();
    // Waits until the worker has carried out every dictation handed to it before this call,
    // or until deadline; true when it has. Never on the worker's own thread.
    bool wait_for_dictations(std::chrono::steady_clock::time_point deadline =
                                 std::chrono::steady_clock::time_point::max());

    // The menu actions, on the tray loop.
    // Switching off ends and discards a recording under way.
    void toggle_enabled(TrayIcon& icon, const MenuItem& item);
    void quit(TrayIcon& icon, const MenuItem& item);
    void test_notify(TrayIcon& icon, const MenuItem& item);
    void open_folder(TrayIcon& icon, const MenuItem& item);
    void open_log(TrayIcon& icon, const MenuItem& item);
    // Puts the last delivered dictation on the clipboard again.
    void copy_last_dictation(TrayIcon& icon, const MenuItem& item);
    // Adds or removes the start at login, as the entry's check box was not.
    void toggle_autostart(TrayIcon& icon, const MenuItem& item);
    // Chosen in the "Mikrofon" submenu: switches on a thread of its own, since opening a device
    // may block.
    void choose_microphone(const Microphone& mic);

  private:
    class States;  // the state machine (tray_internal.hpp)

    void _setup(TrayIcon& icon);
    void late_show();
    void _initialize_backend();
    // A report of dictation n: shown while the display follows it (see States), else logged
    // only. extra is what the title shows after the label ("done" with the typed text).
    void _report(std::uint64_t n, State st, std::string_view extra = "");
    // Logs the report and, when shown, updates the image, the title and the menu.
    void _log_and_show(std::optional<State> shown, State reported, std::string_view extra);
    // The worker's part of dictation n.
    void _run_dictation(std::uint64_t n, Recording recording);
    // Stops the worker queue and waits until deadline for the worker thread to end.
    void _stop_worker(std::chrono::steady_clock::time_point deadline);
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
    void _set_icon_for_state(State st);
    void _set_title(State st, std::string_view extra = "");
    std::string _menu_state_text(const MenuItem& item) const;
    std::string _menu_enabled_text(const MenuItem& item) const;
    void _notify(const std::string& title, const std::string& message);
    bool _autostart_checked() const;
    // The "Mikrofon" submenu: the microphones as last listed, the default marked and the one in
    // use checked. Lists them again on a thread of its own when MICROPHONE_LIST_REFRESH_S have
    // passed since the last listing.
    std::vector<MenuItem> _microphone_menu();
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
    // Notifies from a thread of its own: the hook's and the recorder's threads must not wait for
    // the tray loop, which may itself be waiting for them (quit).
    void _notify_later(std::string title, std::string message);
    // Ends a recording under way without using it.
    void _discard_recording();
    void _open(const std::filesystem::path& p);
    // Logs "HIBA <what>: " with the error description and notifies "Voxmere hiba".
    void _report_open_failure(const char* what, std::exception_ptr error) noexcept;

    Backend backend_;
    std::filesystem::path base_dir_;
    const std::unique_ptr<States> _states;
    std::atomic<bool> enabled{true};
    std::atomic<bool> ready{false};
    Synchronized<std::shared_ptr<Recorder>> rec;
    Synchronized<std::shared_ptr<DictationCore>> core;
    Synchronized<std::shared_ptr<ChordDetector>> hk;
    // The last text a dictation delivered, for the menu's copy entry; in memory only.
    Synchronized<std::string> last_delivered;
    std::unique_ptr<TrayIcon> icon;

    std::mutex _problems_mutex;
    std::vector<std::string> _start_problems_told;      // files read once at the start
    std::vector<std::string> _dictation_problems_told;  // files read at every dictation
    std::atomic<bool> _initializing{false};             // a back-end start runs
    // The dictation the current press began (0: none), and whether that press is recording.
    std::atomic<std::uint64_t> _press_dictation{0};
    std::atomic<bool> _press_accepted{false};

    // The microphones as last listed, and the id of the one in use ("" the default).
    Synchronized<std::vector<Microphone>> microphones;
    Synchronized<std::string> microphone;
    std::mutex _microphone_mutex;                         // one switch at a time
    std::atomic<bool> _listing_microphones{false};        // a refresh of the list runs
    std::atomic<std::int64_t> _microphones_listed_at{0};  // steady clock, ms; 0: never

    // The dictation worker: one thread that carries out the recordings in order.
    TaskQueue _dictations;
    std::atomic<std::uint64_t> _working{0};  // the dictation on the worker now (its core reports)
    std::mutex _worker_mutex;
    std::condition_variable _worker_changed;
    int _unfinished = 0;         // dictations handed to the worker and not yet carried out
    bool _worker_ended = false;  // the worker thread has returned
    std::thread _worker;
};

// ---- Program start ------------------------------------------------------------------------

// Same type as recognition::ModelLoader.
using SpeechModelLoader =
    std::function<std::unique_ptr<recognition::SpeechModel>(const recognition::ModelRequest&)>;

struct ProgramOptions {
    SpeechModelLoader model_loader;  // empty: recognition::default_model_loader()
    TrayFactory make_tray = create_tray_icon;
};

// The real recorder, recognition core (with the given model loader) and chord detector.
// (composition.cpp, built where the audio, recognition and hotkey modules are.)
Backend system_backend(SpeechModelLoader model_loader = {});

// Program start on the main thread: base folder and seeding, the log file, the state images,
// the one-instance lock (InstanceLock), "voxmere_tray start", the controller and its tray loop.
// A failure before the loop runs is shown to the user (show_startup_error) and returns 1. After
// quit, or after a second start was announced, the process ends at once with status 0
// (end_process: quick_exit on Linux, ExitProcess on Windows), so this does not return then:
// background threads are abandoned.
int run_voxmere(const ProgramOptions& options = {});

}  // namespace voxmere::tray
