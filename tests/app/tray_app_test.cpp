// The dictation controller against fakes of the tray, the recorder, the core and the chord
// detector. Background threads are real (so ThreadSanitizer sees the shared fields) but joined
// by the test, and the test waits for the dictation worker; sleeping is recorded instead of
// waited for. Each test checks the exact log and the exact list of calls the fakes received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "tray_internal.hpp"
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"
#include "voxmere/voxmere_tray.hpp"

namespace fs = std::filesystem;
using namespace voxmere::tray;
using voxmere::Error;
using voxmere::OsError;
namespace app_paths = voxmere::app_paths;
using voxmere::testing::read_file;
using voxmere::testing::TempDir;
using Lines = std::vector<std::string>;
// The log line of a dictation that FakeCore carried out: its figures as the core gave them.
const std::string DICTATION_LOG = "Diktalas: felvetel 1.25 s, felismeres 0.50 s, gepeles 0.02 s";

namespace {

// Calls seen by the fakes, from any thread, in the order they happened.
class Calls {
  public:
    void add(std::string s) {
        std::lock_guard lock(m_);
        all_.push_back(std::move(s));
    }
    Lines take() {
        std::lock_guard lock(m_);
        Lines out(all_.begin() + static_cast<std::ptrdiff_t>(taken_), all_.end());
        taken_ = all_.size();
        return out;
    }

  private:
    std::mutex m_;
    Lines all_;
    std::size_t taken_ = 0;
};

// Holds a fake's thread at a point until the test opens it; the test can wait until it is there.
class Gate {
  public:
    void pass() {
        std::unique_lock lock(m_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void wait_reached() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool reached_ = false, open_ = false;
};

class Threads {
  public:
    void spawn(std::function<void()> fn) {
        std::lock_guard lock(m_);
        threads_.emplace_back([fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
        });
    }
    std::size_t count() {
        std::lock_guard lock(m_);
        return threads_.size();
    }
    void join(std::size_t i) {
        std::thread* t;
        {
            std::lock_guard lock(m_);
            t = &threads_.at(i);
        }
        if (t->joinable()) t->join();
    }
    // Joins until no thread is left, also those started by joined threads.
    void join_all() {
        for (std::size_t i = 0; i < count(); ++i) join(i);
    }

  private:
    std::mutex m_;
    std::deque<std::thread> threads_;  // a deque keeps the references of join() valid
};

std::string image_name(const Image& img) {
    const std::pair<const Image*, const char*> names[] = {
        {&ICON_INIT, "INIT"}, {&ICON_IDLE, "IDLE"}, {&ICON_REC, "REC"},
        {&ICON_WORK, "WORK"}, {&ICON_DONE, "DONE"}, {&ICON_ERR, "ERR"}};
    for (const auto& [image, name] : names)
        if (img == *image) return name;
    return "?";
}

class FakeTray : public TrayIcon {
  public:
    FakeTray(Calls& calls, std::vector<MenuItem> items) : calls_(calls), menu(std::move(items)) {}
    void run(std::function<void(TrayIcon&)> setup) override {
        calls_.add("run");
        std::thread t([&] { setup(*this); });
        t.join();
    }
    void set_visible(bool v) override { calls_.add(v ? "visible 1" : "visible 0"); }
    void set_image(const Image& img) override { calls_.add("image " + image_name(img)); }
    void set_title(const std::string& t) override {
        if (refuse_title) throw Error(voxmere::ErrorKind::tray, "tooltip refused");
        calls_.add("title " + t);
    }
    void update_menu() override { calls_.add("menu " + menu[0].label() + " / " + menu[1].label()); }
    void notify(const std::string& title, const std::string& message) override {
        if (refuse_notify) throw Error(voxmere::ErrorKind::tray, "balloon refused");
        calls_.add("notify " + title + " | " + message);
        std::lock_guard lock(m_);
        notify_threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::thread::id> notified_on() {
        std::lock_guard lock(m_);
        return notify_threads;
    }
    void stop() override { calls_.add("stop"); }
    void on_session_event(std::function<void(SessionEvent)> handler) override {
        session_handler = std::move(handler);
    }

    // What the tray loop does when the system reports a resume or an unlock.
    void session(SessionEvent event) {
        ASSERT_TRUE(session_handler) << "the controller did not ask for session events";
        session_handler(event);
    }

    // What the tray loop does when the user chooses an entry.
    void choose(const std::string& label) {
        for (const MenuItem& item : menu)
            if (!item.separator && item.label() == label) {
                ASSERT_TRUE(item.is_enabled()) << label;
                item.action(*this, item);
                return;
            }
        FAIL() << "no menu entry " << label;
    }

  private:
    Calls& calls_;
    std::mutex m_;
    std::vector<std::thread::id> notify_threads;

  public:
    std::atomic<bool> refuse_notify{false}, refuse_title{false};
    std::vector<MenuItem> menu;
    std::function<void(SessionEvent)> session_handler;
};

// Keeps blocks like the real recorder: a start while recording does nothing, a stop while not
// recording gives nothing, and feed() stands for the audio that arrives meanwhile.
class FakeRecorder : public Recorder {
  public:
    explicit FakeRecorder(Calls& calls) : calls_(calls) {}
    void start_stream() override {
        calls_.add("rec start_stream");
        if (fail_stream) throw voxmere::LibraryError("PortAudio", "no microphone found");
    }
    void start_recording() override {
        calls_.add("rec start_recording");
        std::lock_guard lock(m_);
        if (running_) return;
        running_ = true;
        taken_ = recording ? recording->samples : std::vector<float>{};
    }
    void feed(const std::vector<float>& more) {
        std::lock_guard lock(m_);
        if (running_) taken_.insert(taken_.end(), more.begin(), more.end());
    }
    std::optional<Recording> stop_recording() override {
        calls_.add("rec stop");
        if (fail_stop) throw Error(voxmere::ErrorKind::audio, "the stream\nbroke");
        std::lock_guard lock(m_);
        if (!running_ || !recording) return std::nullopt;
        running_ = false;
        Recording r = *recording;
        r.samples = taken_;
        return r;
    }
    void save_wav(const Recording&) override {
        calls_.add("rec save");
        if (fail_save)
            throw Error(voxmere::ErrorKind::io,
                        "cannot write last_dictation.wav.tmp: No space left");
    }
    void close() override { calls_.add("rec close"); }
    void use_device(const std::string& id) override {
        calls_.add("rec use_device " + id);
        if (id == fail_device) throw voxmere::LibraryError("PortAudio", "device unavailable");
    }
    std::string fail_device = "-";  // the id that will not open
    bool stream_ok() const override { return stream_up.load(); }
    void watch_stream(std::function<void(std::exception_ptr)> on_lost,
                      std::function<void()> on_restored) override {
        on_lost_ = std::move(on_lost);
        on_restored_ = std::move(on_restored);
    }
    // What the recorder's watch does when the stream fails and when it reopens it.
    void lose(std::exception_ptr e) {
        stream_up.store(false);
        on_lost_(e);
    }
    void restore() {
        stream_up.store(true);
        on_restored_();
    }

    // Read on the thread that calls on_stop, which is the test's own thread.
    std::optional<Recording> recording = Recording{{0.25f, -0.5f}, 16000, 1};
    bool fail_stop = false;
    bool fail_save = false;
    std::atomic<bool> fail_stream{false};
    std::atomic<bool> stream_up{true};

  private:
    Calls& calls_;
    std::mutex m_;
    bool running_ = false;
    std::vector<float> taken_;
    std::function<void(std::exception_ptr)> on_lost_;
    std::function<void()> on_restored_;
};

// One scripted dictation of the fake core.
struct Dictation {
    std::string text;
    bool fail = false;
    Gate* gate = nullptr;            // held after the core's "transcribing"
    bool left_on_clipboard = false;  // the focused window runs elevated
    std::string format_error;
    std::string unknown_action;
    std::vector<std::string> file_problems;
    int quiet_spans = 0;  // left out by the voice filter, the loudest at -48.25 dBFS
    bool only_quiet_speech = false;
};

class FakeCore : public DictationCore {
  public:
    FakeCore(Calls& calls, StageCallback on_state, std::deque<Dictation> script,
             std::string label = {})
        : calls_(calls),
          on_state_(std::move(on_state)),
          script_(std::move(script)),
          label_(std::move(label)) {}
    std::string model_label() const override { return label_; }
    std::vector<std::string> file_problems() const override { return start_problems; }
    std::vector<std::string> start_problems;
    DeliveredText transcribe(Recording recording) override {
        calls_.add("core transcribe " + std::to_string(recording.samples.size()) + " samples");
        Dictation d;
        if (!script_.empty()) {
            d = script_.front();
            script_.pop_front();
        }
        on_state_(voxmere::dictation::Stage::transcribing);
        if (d.gate) d.gate->pass();
        if (d.fail) {
            on_state_(voxmere::dictation::Stage::error);
            throw Error(voxmere::ErrorKind::speech_engine, "the model failed\nbadly");
        }
        calls_.add("core inject " + d.text);
        on_state_(voxmere::dictation::Stage::done);
        using voxmere::dictation::Destination;
        DeliveredText result{
            d.text,
            d.left_on_clipboard ? Destination::clipboard : Destination::focused_window,
            1.25,
            0.5,
            0.02,
            d.format_error,
            d.unknown_action,
            d.file_problems};
        result.quiet_spans = d.quiet_spans;
        result.quiet_loudest_dbfs = -48.25;
        result.quiet_floor_dbfs = -43;
        result.only_quiet_speech = d.only_quiet_speech;
        return result;
    }

  private:
    Calls& calls_;
    StageCallback on_state_;
    std::deque<Dictation> script_;  // only transcribe reads it, on the worker
    std::string label_;
};

class FakeDetector : public ChordDetector {
  public:
    FakeDetector(Calls& calls, std::function<void()> on_start, std::function<void()> on_stop,
                 std::function<void(std::exception_ptr)> on_error)
        : calls_(calls),
          on_start_(std::move(on_start)),
          on_stop_(std::move(on_stop)),
          on_error_(std::move(on_error)) {}
    void start() override { calls_.add("hk start"); }
    void stop() override { calls_.add("hk stop"); }
    void restart() override {
        calls_.add("hk restart");
        if (fail_restart) throw OsError(1428, "SetWindowsHookExW(WH_KEYBOARD_LL)");
    }
    std::atomic<bool> fail_restart{false};
    std::string text;
    std::string hotkey_text() const override {
        return text.empty() ? ChordDetector::hotkey_text() : text;
    }
    // As the hook facility does: a failure of the callback goes to on_error.
    void press() { deliver(on_start_); }
    void release() { deliver(on_stop_); }

  private:
    void deliver(const std::function<void()>& fn) {
        try {
            fn();
        } catch (...) {
            on_error_(std::current_exception());
        }
    }
    Calls& calls_;
    std::function<void()> on_start_, on_stop_;
    std::function<void(std::exception_ptr)> on_error_;
};

// The three calls of one state report: image, title and menu refresh.
Lines report(const std::string& st, const std::string& image, const std::string& title,
             const std::string& enabled = "BE") {
    return {"image " + image, "title " + title, "menu Allapot: " + st + " / Diktalas: " + enabled};
}

Lines cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Lines kStartupCalls = cat({
    {"visible 1", "sleep 0.25", "image IDLE", "visible 1", "title Voxmere - Indulas"},
    report("betoltes", "INIT", "Voxmere - Betoltes"),
    {"hk create", "hk start", "rec create " + std::to_string(PREROLL_MS), "rec start_stream",
     "core create small hu 8"},
    report("idle", "IDLE", "Voxmere - Keszenlet"),
    {"notify Voxmere | Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift"},
});

const Lines kStartupLog = {"Allapot -> betoltes",
                           "Hotkey hook elindult",
                           "Mikrofon stream elindult",
                           "VoxmereCore letrejott",
                           "Allapot -> idle",
                           "notify: Voxmere | Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift"};

class TrayAppTest : public ::testing::Test {
  protected:
    TrayAppTest() {
        _draw_state_images();
        set_log_file(tmp.path() / "tray_debug.log");
    }
    ~TrayAppTest() override {
        threads.join_all();
        set_log_file({});
    }

    Backend backend() {
        Backend b;
        b.make_tray = [this](std::string name, Image image, std::string title,
                             std::vector<MenuItem> menu) -> std::unique_ptr<TrayIcon> {
            calls.add("tray " + name + " " + image_name(image) + " " + title + " " +
                      std::to_string(menu.size()));
            auto t = std::make_unique<FakeTray>(calls, std::move(menu));
            tray = t.get();
            return t;
        };
        b.make_recorder = [this](const fs::path& base, int preroll_ms) {
            EXPECT_EQ(base, tmp.path());
            calls.add("rec create " + std::to_string(preroll_ms));
            auto r = std::make_unique<FakeRecorder>(calls);
            recorder = r.get();
            return r;
        };
        b.make_core = [this](const CoreSettings& s, StageCallback on_state,
                             ProgressCallback on_progress) -> std::unique_ptr<DictationCore> {
            calls.add("core create " + s.model_name + " " + s.language + " " +
                      std::to_string(s.beam_size));
            for (const std::string& p : progress) on_progress(p);
            if (load_gate) load_gate->pass();
            if (fail_load) throw Error(voxmere::ErrorKind::model, "no model in models\\small");
            auto c = std::make_unique<FakeCore>(calls, std::move(on_state), script, model_label);
            c->start_problems = start_problems;
            return c;
        };
        b.make_detector = [this](const fs::path&, std::function<void()> on_start,
                                 std::function<void()> on_stop,
                                 std::function<void(std::exception_ptr)> on_error) {
            calls.add("hk create");
            auto d = std::make_unique<FakeDetector>(calls, std::move(on_start), std::move(on_stop),
                                                    std::move(on_error));
            d->text = hotkey_text;
            detector = d.get();
            return d;
        };
        b.sleep = [this](double s) {
            std::ostringstream out;
            out << "sleep " << s;
            calls.add(out.str());
        };
        b.spawn = [this](std::function<void()> fn) { threads.spawn(std::move(fn)); };
        b.open_path = [this](const fs::path& p) {
            calls.add("open " + p.filename().string());
            if (fail_open) throw Error(voxmere::ErrorKind::shell, "no application");
        };
        b.copy_text = [this](const std::string& text) {
            if (fail_copy) throw Error(voxmere::ErrorKind::clipboard, "busy");
            copied.push_back(text);
        };
        b.autostart_enabled = [this] { return autostart_on.load(); };
        b.set_autostart = [this](bool on) {
            if (fail_autostart) throw Error(voxmere::ErrorKind::autostart, "denied");
            autostart_on = on;
        };
        return b;
    }

    // A controller whose back end has come up (its start-up notification shown); the start-up's
    // log and calls are consumed.
    TrayApp& started() {
        app = std::make_unique<TrayApp>(backend(), tmp.path());
        app->run();
        threads.join_all();
        const Lines log = take_log();
        EXPECT_TRUE(!log.empty() && log.back().starts_with("notify: Voxmere | Fut a hatterben"));
        calls.take();
        return *app;
    }

    // What the status entry says: the state shown.
    std::string shown() const { return tray->menu[0].label(); }

    static bool contains(const Lines& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The log entries written since the last call, without their time stamps.
    Lines take_log() {
        const std::string text = read_file(tmp.path() / "tray_debug.log");
        Lines all;
        std::size_t start = 0;
        for (std::size_t i; (i = text.find("\r\n", start)) != std::string::npos; start = i + 2) {
            std::string line = text.substr(start, i - start);
            if (line.starts_with("[") && line.size() > 22 && line[20] == ']') line.erase(0, 22);
            all.push_back(line);
        }
        Lines out(all.begin() + static_cast<std::ptrdiff_t>(log_taken_), all.end());
        log_taken_ = all.size();
        return out;
    }

    // Press and release the chord, and wait for the dictation worker.
    void dictate() {
        detector->press();
        detector->release();
        finish();
    }
    // Waits for the dictation worker and for every other thread.
    void finish() {
        EXPECT_TRUE(app->wait_for_dictations());
        threads.join_all();
    }

    TempDir tmp{"vx-tray"};
    Calls calls;
    Threads threads;
    std::deque<Dictation> script;
    std::vector<std::string> progress;
    Gate* load_gate = nullptr;
    bool fail_load = false;
    std::string model_label;
    std::vector<std::string> start_problems;
    bool fail_open = false;
    Lines copied;
    bool fail_copy = false;
    std::atomic<bool> autostart_on{false};
    bool fail_autostart = false;
    std::string hotkey_text;       // empty: the detector's default text
    std::vector<Microphone> mics;  // with use_mics(): what list_microphones gives
    std::string saved_mic;         // and what settings.json holds
    Lines saved;                   // what save_microphone was given
    bool fail_save_mic = false;

    // A back end that lists mics and keeps saved_mic as settings.json would.
    Backend with_mics() {
        Backend b = backend();
        b.list_microphones = [this] { return mics; };
        b.saved_microphone = [this](const fs::path& base) {
            EXPECT_EQ(base, tmp.path());
            if (saved_mic == "!")
                throw Error(voxmere::ErrorKind::settings, "settings.json: \"microphone\" bad");
            return saved_mic;
        };
        b.save_microphone = [this](const fs::path&, const std::string& id) {
            if (fail_save_mic)
                throw Error(voxmere::ErrorKind::settings, "settings.json: not valid JSON");
            saved.push_back(id);
        };
        return b;
    }
    FakeTray* tray = nullptr;
    FakeRecorder* recorder = nullptr;
    FakeDetector* detector = nullptr;
    std::unique_ptr<TrayApp> app;

  private:
    std::size_t log_taken_ = 0;
};

app_paths::Environment home_env(const fs::path& home) {
    app_paths::Environment env;
    env.getenv = [home](std::string_view name) -> std::optional<std::string> {
        if (name == "VOXMERE_HOME") return voxmere::path_to_utf8(home);
        return std::nullopt;
    };
    env.executable_dir = [home] { return home / "exe"; };
    env.home_dir = [home] { return home; };
    return env;
}

}  // namespace

// Guards the start-up order of log lines and display updates: the loading state until the model
// is loaded (mended fault: the core's early "idle" made the tray say ready during the load), and
// ready being set before the one "idle".
TEST_F(TrayAppTest, SuccessfulStartLogsTheStartSequenceAndNotifies) {
    app = _start_program(backend(), home_env(tmp.path()));
    EXPECT_EQ(app_paths::BASE_DIR, tmp.path());
    EXPECT_EQ(shown(), "Allapot: indul");
    app->run();
    threads.join_all();

    EXPECT_EQ(take_log(), cat({{"voxmere_tray start",
                                "TrayApp init, BASE_DIR=" + voxmere::path_to_utf8(tmp.path()),
                                "icon.run indul"},
                               kStartupLog}));
    EXPECT_EQ(calls.take(), cat({{"tray Voxmere INIT Voxmere 10", "run"}, kStartupCalls}));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "models"));
}

// A model chosen in settings.json is named in the log and the start-up notification; the
// default model's texts stay as they are (above).
TEST_F(TrayAppTest, ChosenModelIsNamedInTheStartLogAndNotification) {
    model_label = "SubZtep/whisper-small-hu-ct2";
    app = _start_program(backend(), home_env(tmp.path()));
    app->run();
    threads.join_all();
    const Lines log = take_log();
    const std::string note =
        "Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift. Modell: SubZtep/whisper-small-hu-ct2";
    EXPECT_THAT(log, ::testing::Contains("VoxmereCore letrejott (modell: "
                                         "SubZtep/whisper-small-hu-ct2)"));
    EXPECT_THAT(log, ::testing::Contains("notify: Voxmere | " + note));
    EXPECT_THAT(calls.take(), ::testing::Contains("notify Voxmere | " + note));
}

// Mended fault: two instances both typed every dictation, interleaved. A second start tells the
// user, opens no microphone and installs no hook.
TEST_F(TrayAppTest, ASecondStartAnnouncesTheRunningOneAndStartsNothing) {
    app = _start_program(backend(), home_env(tmp.path()), [] { return false; });
    EXPECT_EQ(app, nullptr);
    threads.join_all();
    EXPECT_EQ(take_log(),
              (Lines{"Mar fut egy Voxmere.", "notify: Voxmere | Mar fut egy Voxmere."}));
    EXPECT_EQ(calls.take(), (Lines{"tray Voxmere INIT Voxmere 0", "run", "visible 1",
                                   "notify Voxmere | Mar fut egy Voxmere.", "sleep 5", "stop"}));

    app = _start_program(backend(), home_env(tmp.path()), [] { return true; });
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(take_log().front(), "voxmere_tray start");
}

// The entries of before keep their texts and order; the new ones come after "Diktalas", greyed
// out where the back end offers no clipboard, start at login or microphones (none listed yet).
TEST_F(TrayAppTest, MenuHasTenEntriesWithDisabledStateAndSeparator) {
    for (const bool offered : {false, true}) {
        SCOPED_TRACE(offered ? "with clipboard and start at login" : "without");
        Backend b = backend();
        if (!offered)
            b.copy_text = nullptr, b.autostart_enabled = nullptr, b.set_autostart = nullptr;
        app = std::make_unique<TrayApp>(std::move(b), tmp.path());
        Lines labels;
        for (const MenuItem& m : tray->menu)
            labels.push_back(m.separator ? "---"
                                         : m.label() + (m.is_enabled() ? "" : " (disabled)") +
                                               (m.is_checkable() ? " [check]" : ""));
        const std::string start_at_login =
            std::string("Inditas bejelentkezeskor") + (offered ? "" : " (disabled)") + " [check]";
        EXPECT_EQ(labels, (Lines{"Allapot: indul (disabled)", "Diktalas: BE",
                                 "Utolso diktalas masolasa (disabled)", start_at_login,
                                 "Mikrofon (disabled)", "---", "Ertesites teszt",
                                 "Mappa megnyitasa", "Log megnyitasa", "Kilepes"}));
    }
}

const MenuItem& entry(FakeTray& tray, const std::string& label) {
    for (const MenuItem& m : tray.menu)
        if (m.label() == label) return m;
    throw std::runtime_error("no menu entry " + label);
}

// Catches a copy entry that is usable with nothing to copy, that copies the text emptied at the
// next press or after a correction that delivered no text, and a failed copy left unreported.
TEST_F(TrayAppTest, TheLastDeliveredDictationIsCopiedAgainFromTheMenu) {
    script = {{"elso mondat"}, {""}};
    started();
    const MenuItem& copy = entry(*tray, "Utolso diktalas masolasa");
    EXPECT_FALSE(copy.is_enabled());
    dictate();
    dictate();          // a correction: nothing delivered
    detector->press();  // the title's text is emptied; the copy keeps the last one
    take_log();
    ASSERT_TRUE(copy.is_enabled());
    tray->choose("Utolso diktalas masolasa");
    EXPECT_EQ(copied, Lines{"elso mondat"});
    EXPECT_EQ(take_log(), Lines{"Utolso diktalas a vagolapon"});

    fail_copy = true;
    tray->choose("Utolso diktalas masolasa");
    threads.join_all();
    EXPECT_EQ(take_log(), (Lines{"HIBA vagolap: ClipboardError: busy",
                                 "notify: Voxmere hiba | Vagolap: busy"}));
    detector->release();
    threads.join_all();
}

// Catches a check box that shows what was last set rather than the system's entry (another copy
// of Voxmere, or a user who removed it), and a failure to write it left unreported.
TEST_F(TrayAppTest, StartAtLoginShowsTheRealEntryAndTogglesIt) {
    started();
    const MenuItem& login = entry(*tray, "Inditas bejelentkezeskor");
    EXPECT_FALSE(login.is_checked());
    tray->choose("Inditas bejelentkezeskor");
    EXPECT_TRUE(autostart_on);
    EXPECT_TRUE(login.is_checked());
    autostart_on = false;  // removed, or pointed at another copy, behind our back
    EXPECT_FALSE(login.is_checked());
    tray->choose("Inditas bejelentkezeskor");
    EXPECT_TRUE(autostart_on);
    tray->choose("Inditas bejelentkezeskor");
    EXPECT_FALSE(autostart_on);
    EXPECT_EQ(take_log(), (Lines{"Inditas bejelentkezeskor: BE", "Inditas bejelentkezeskor: BE",
                                 "Inditas bejelentkezeskor: KI"}));

    fail_autostart = true;
    tray->choose("Inditas bejelentkezeskor");
    threads.join_all();
    EXPECT_EQ(take_log(), (Lines{"HIBA inditas bejelentkezeskor: AutostartError: denied",
                                 "notify: Voxmere hiba | Inditas bejelentkezeskor: denied"}));
}

// The start-up notification names the chord the detector was made with.
TEST_F(TrayAppTest, TheStartNotificationNamesTheChosenHotkey) {
    hotkey_text = "F13 (kapcsolo)";
    app = std::make_unique<TrayApp>(backend(), tmp.path());
    app->run();
    threads.join_all();
    EXPECT_THAT(take_log(), ::testing::Contains("notify: Voxmere | Fut a hatterben. Hotkey: F13 "
                                                "(kapcsolo)"));
}

// The error report comes before its log line; what was created before the failing step stays.
// Mended fault: only a restart helped after a failed start. A press tries the failed step again,
// and the notification says so.
TEST_F(TrayAppTest, ModelLoadFailureReportsErrorThenLogsNotifiesAndAPressRetries) {
    fail_load = true;
    // The notification is the short Hungarian one; the log keeps the error as it came.
    const std::string notice =
        "A beszedmodell nem toltheto be. Reszletek: Log megnyitasa. no model in models\\small";
    app = std::make_unique<TrayApp>(backend(), tmp.path());
    app->run();
    threads.join_all();

    const std::string hint =
        "Javitsd a hibat, majd nyomd meg a hotkeyt vagy valaszd az Allapot menupontot: a Voxmere "
        "ujraprobalja.";
    const Lines failed_log = {"Allapot -> error",
                              "HIBA backend init: ModelError: no model in models\\small",
                              "notify: Voxmere hiba | " + notice, hint};
    EXPECT_EQ(take_log(),
              cat({{"TrayApp init, BASE_DIR=" + voxmere::path_to_utf8(tmp.path()), "icon.run indul",
                    "Allapot -> betoltes", "Hotkey hook elindult", "Mikrofon stream elindult"},
                   failed_log}));
    const Lines calls_seen = calls.take();
    EXPECT_EQ(Lines(calls_seen.end() - 4, calls_seen.end()),
              cat({report("error", "ERR", "Voxmere - Hiba"),
                   {"notify Voxmere hiba | " + notice + "\n" + hint}}));
    EXPECT_EQ(std::count(calls_seen.begin(), calls_seen.end(), "rec create 400"), 1);

    // A press retries from the failed step: the same recorder and hook, a new load.
    detector->press();
    detector->release();
    threads.join_all();
    EXPECT_EQ(take_log(),
              cat({{"Ujraproba: backend init", "Allapot -> betoltes", "Mikrofon stream elindult"},
                   failed_log}));
    EXPECT_EQ(std::count(calls_seen.begin(), calls_seen.end(), "hk create"), 1);
    const Lines retried = calls.take();
    EXPECT_EQ(std::count(retried.begin(), retried.end(), "hk create"), 0);
    EXPECT_EQ(std::count(retried.begin(), retried.end(), "rec create 400"), 0);
    EXPECT_EQ(std::count(retried.begin(), retried.end(), "core create small hu 8"), 1);

    // So does the status entry, enabled only in this state.
    EXPECT_TRUE(tray->menu[0].is_enabled());
    fail_load = false;
    script = {{"most"}};
    tray->choose("Allapot: error");
    threads.join_all();
    EXPECT_FALSE(tray->menu[0].is_enabled());
    EXPECT_EQ(take_log().back(),
              "notify: Voxmere | Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift");
    dictate();
    EXPECT_TRUE(contains(calls.take(), "core inject most"));
    tray->choose("Kilepes");
    EXPECT_EQ(calls.take(), (Lines{"hk stop", "rec close", "stop"}));
}

// The same for a microphone missing at start: the press opens it again, on the same recorder.
TEST_F(TrayAppTest, AMicrophoneMissingAtStartIsOpenedAgainByAPress) {
    // The recorder is made by the back end; fail its first stream through the factory.
    Backend b = backend();
    auto make = b.make_recorder;
    b.make_recorder = [make](const fs::path& base, int ms) {
        auto r = make(base, ms);
        static_cast<FakeRecorder&>(*r).fail_stream = true;
        return r;
    };
    app = std::make_unique<TrayApp>(std::move(b), tmp.path());
    app->run();
    threads.join_all();
    EXPECT_EQ(shown(), "Allapot: error");
    EXPECT_FALSE(contains(calls.take(), "core create small hu 8"));
    take_log();

    recorder->fail_stream = false;
    detector->press();
    threads.join_all();
    EXPECT_EQ(shown(), "Allapot: idle");
    const Lines log_seen = take_log();
    EXPECT_EQ(
        Lines(log_seen.begin(), log_seen.begin() + 3),
        (Lines{"Ujraproba: backend init", "Allapot -> betoltes", "Mikrofon stream elindult"}));
    const Lines seen = calls.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "rec create 400"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "rec start_stream"), 1);
}

// Mended fault: a press while the model loaded was dropped without a word.
TEST_F(TrayAppTest, APressWhileTheModelLoadsIsLoggedAndAnsweredNotRecorded) {
    Gate loading;
    load_gate = &loading;
    app = std::make_unique<TrayApp>(backend(), tmp.path());
    app->run();
    loading.wait_reached();
    EXPECT_EQ(shown(), "Allapot: betoltes");
    take_log();
    calls.take();

    const std::size_t before = threads.count();
    detector->press();
    detector->release();
    ASSERT_EQ(threads.count(), before + 1) << "the notification has a thread of its own";
    threads.join(before);
    EXPECT_EQ(take_log(), (Lines{"Hotkey: a modell meg betoltodik",
                                 "notify: Voxmere | A modell meg betoltodik, a diktalas utana "
                                 "indithato."}));
    EXPECT_EQ(calls.take(), (Lines{"notify Voxmere | A modell meg betoltodik, a diktalas utana "
                                   "indithato."}));
    loading.open();
    threads.join_all();
    EXPECT_EQ(shown(), "Allapot: idle");
}

// Mended fault: a lost microphone went unnoticed, and every later dictation typed nothing. The
// loss and the return are each logged, shown and notified; a press in between says that there
// is no microphone instead of recording.
TEST_F(TrayAppTest, ALostMicrophoneIsReportedAPressSaysSoAndItsReturnIsReported) {
    script = {{"vissza"}};
    started();
    const std::exception_ptr lost =
        std::make_exception_ptr(voxmere::LibraryError("PortAudio", "no audio for 2 s"));
    recorder->lose(lost);
    threads.join_all();
    EXPECT_EQ(
        take_log(),
        (Lines{
            "HIBA mikrofon: " + voxmere::describe_error(lost), "Allapot -> error",
            "notify: Voxmere hiba | Mikrofon: no audio for 2 s - A Voxmere nehany masodpercenkent "
            "ujraprobalja."}));
    calls.take();

    dictate();
    EXPECT_EQ(take_log(), (Lines{"HIBA diktalas: nincs mikrofon",
                                 "notify: Voxmere hiba | Nincs mikrofon, a diktalas nem indult. A "
                                 "Voxmere ujraprobalja."}));
    const Lines seen = calls.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "rec start_recording"), 0);
    EXPECT_EQ(shown(), "Allapot: error");

    recorder->restore();
    threads.join_all();
    EXPECT_EQ(take_log(), (Lines{"Mikrofon ujra elerheto", "Allapot -> idle",
                                 "notify: Voxmere | A mikrofon ujra mukodik."}));
    dictate();
    EXPECT_TRUE(contains(calls.take(), "core inject vissza"));
}

TEST_F(TrayAppTest, DictationThatTypesTextReportsTwiceAndNotifiesWithThePreview) {
    script = {{"Helló világ"}};
    started();
    dictate();

    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                     "Allapot -> done", DICTATION_LOG, "Allapot -> done",
                     "notify: Voxmere - kesz | Helló világ", "Allapot -> idle"}));
    EXPECT_EQ(calls.take(), cat({report("rec", "REC", "Voxmere - Felvetel"),
                                 {"rec start_recording", "rec stop", "rec save"},
                                 report("transcribing", "WORK", "Voxmere - Feldolgozas"),
                                 {"core transcribe 2 samples"},
                                 report("transcribing", "WORK", "Voxmere - Feldolgozas"),
                                 {"core inject Helló világ"},
                                 report("done", "DONE", "Voxmere - Kesz"),
                                 report("done", "DONE", "Voxmere - Kesz | Helló világ"),
                                 {"notify Voxmere - kesz | Helló világ", "sleep 0.35"},
                                 report("idle", "IDLE", "Voxmere - Keszenlet")}));
}

// Guards: a text held back from an elevated window must not be announced as typed; the user
// is told it waits on the clipboard, and the title still shows it.
TEST_F(TrayAppTest, DictationLeftOnTheClipboardSaysSoInTheNotificationAndTheLog) {
    script = {{"Helló világ", false, nullptr, true}};
    started();
    dictate();

    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                     "Allapot -> done", DICTATION_LOG,
                     "Rendszergazdai ablak: nincs gepeles, a szoveg a vagolapra kerult",
                     "Allapot -> done",
                     "notify: Voxmere - kesz | Rendszergazdai ablak: a szoveg a vagolapon van "
                     "(Ctrl+V)",
                     "Allapot -> idle"}));
    const Lines seen = calls.take();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "title Voxmere - Kesz | Helló világ"),
              seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        "notify Voxmere - kesz | Rendszergazdai ablak: a szoveg a vagolapon van "
                        "(Ctrl+V)"),
              seen.end());
}

// Catches a broken template costing what was said: the text is logged, the user is told where
// it waits and which file failed, and nothing is announced as typed.
TEST_F(TrayAppTest, AFailedFormattingLogsTheTextAndSaysWhereItWaits) {
    const std::string error =
        "TemplateError: command_words_hu.json: the output of the command \"x\" is not valid";
    script = {{"Szia vessző", false, nullptr, true, error}, {"Szia", false, nullptr, false, error}};
    started();
    dictate();
    const Lines log = take_log();
    const Lines expected_head = {"Allapot -> rec",
                                 "Allapot -> transcribing",
                                 "Allapot -> transcribing",
                                 "Allapot -> done",
                                 "HIBA formazas: " + error,
                                 "Felismert szoveg: Szia vessző",
                                 DICTATION_LOG,
                                 "A felismert szoveg a vagolapra kerult",
                                 "Allapot -> error",
                                 "notify: Voxmere hiba | A felismert szoveg formazas nelkul a "
                                 "vagolapon van (Ctrl+V): Szia vessző",
                                 error,
                                 "Allapot -> idle"};
    EXPECT_EQ(log, expected_head);

    // When the clipboard refused it too, the notification still carries the words.
    dictate();
    const Lines seen = calls.take();
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        "notify Voxmere hiba | A felismert szoveg: Szia\n" + error),
              seen.end());
}

// Catches an unusable settings file being told at every dictation (or never), and an unknown
// action name passing without a trace.
TEST_F(TrayAppTest, UnusableFilesAreToldOnceWhileTheyStaySoAndUnknownActionsAreLogged) {
    const std::string start = "/b/settings.json: not valid JSON: line 3, column 1: syntax error";
    const std::string p = "/b/replacements.json: saved as UTF-16LE, not UTF-8; save it as UTF-8";
    start_problems = {start};
    Dictation bad{"a"};
    bad.file_problems = {p};
    Dictation cancel{""};
    cancel.unknown_action = "CANCEL";
    script = {bad, bad, cancel, bad};
    app = std::make_unique<TrayApp>(backend(), tmp.path());
    app->run();
    threads.join_all();
    const Lines at_start = take_log();
    EXPECT_NE(std::find(at_start.begin(), at_start.end(),
                        "HIBA beallitasok: " + start + " - az alapertekek ervenyesek"),
              at_start.end());
    EXPECT_NE(std::find(at_start.begin(), at_start.end(),
                        "notify: Voxmere hiba | " + start + " Az alapertekek ervenyesek."),
              at_start.end());
    const std::string told = "HIBA beallitasok: " + p + " - az alapertekek ervenyesek";
    std::vector<int> told_at;
    for (int i = 0; i < 4; ++i) {
        dictate();
        const Lines log = take_log();
        if (std::find(log.begin(), log.end(), told) != log.end()) told_at.push_back(i);
        if (i == 2) {
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "Ismeretlen muvelet: \"CANCEL\" (csak UNDO vagy BACKSPACE), nem "
                                "tortent semmi"),
                      log.end());
        }
    }
    EXPECT_EQ(told_at, (std::vector<int>{0, 3}));
}

// An undo or delete action types nothing: no text in the title and no "done" notification.
TEST_F(TrayAppTest, UndoDictationShowsNoTextAndNoNotification) {
    script = {{""}};
    started();
    dictate();

    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                     "Allapot -> done", DICTATION_LOG, "Allapot -> done", "Allapot -> idle"}));
    const Lines seen = calls.take();
    EXPECT_EQ(Lines(seen.end() - 10, seen.end()),
              cat({report("done", "DONE", "Voxmere - Kesz"),
                   report("done", "DONE", "Voxmere - Kesz"),
                   {"sleep 0.35"},
                   report("idle", "IDLE", "Voxmere - Keszenlet")}));
}

// Guards: speech the voice filter left out as too quiet must not vanish without a word. The log
// gives its level against the floor; a dictation that typed nothing for it says why, and one
// that typed the user's words says nothing more.
TEST_F(TrayAppTest, SpeechLeftOutAsTooQuietIsLoggedWithItsLevelAndANothingTypedIsExplained) {
    Dictation only_quiet{""};
    only_quiet.quiet_spans = 1;
    only_quiet.only_quiet_speech = true;
    Dictation with_text{"Szia"};
    with_text.quiet_spans = 2;
    script = {only_quiet, with_text};
    started();
    dictate();
    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                     "Allapot -> done",
                     "Halk beszed kihagyva: 1 szakasz, a leghangosabb -48.2 dBFS (hatar -43.0 "
                     "dBFS), mas beszed nem volt",
                     DICTATION_LOG, "Allapot -> done",
                     "notify: Voxmere | " + std::string(TOO_QUIET_MESSAGE), "Allapot -> idle"}));
    dictate();
    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                     "Allapot -> done",
                     "Halk beszed kihagyva: 2 szakasz, a leghangosabb -48.2 dBFS (hatar -43.0 "
                     "dBFS)",
                     DICTATION_LOG, "Allapot -> done", "notify: Voxmere - kesz | Szia",
                     "Allapot -> idle"}));
}

TEST_F(TrayAppTest, ReleaseThatSavesNoFileReturnsToIdleWithoutWorker) {
    started();
    for (const std::optional<Recording>& taken :
         {std::optional<Recording>{}, std::optional<Recording>{Recording{}}}) {
        recorder->recording = taken;
        const std::size_t before = threads.count();
        dictate();
        EXPECT_EQ(threads.count(), before);
        EXPECT_EQ(take_log(), (Lines{"Allapot -> rec", "Allapot -> idle"}));
        EXPECT_EQ(calls.take(), cat({report("rec", "REC", "Voxmere - Felvetel"),
                                     {"rec start_recording", "rec stop"},
                                     report("idle", "IDLE", "Voxmere - Keszenlet")}));
    }
}

TEST_F(TrayAppTest, FailedTranscriptionLogsBeforeItsErrorAndReturnsToIdleAfterThePause) {
    script = {{"", true}, {"utána"}};
    started();
    dictate();

    EXPECT_EQ(take_log(), (Lines{"Allapot -> rec", "Allapot -> transcribing",
                                 "Allapot -> transcribing", "Allapot -> error",
                                 "HIBA transcribe: SpeechEngineError: the model failed\\nbadly",
                                 "Allapot -> error", "notify: Voxmere hiba | the model failed",
                                 "badly", "Allapot -> idle"}));
    const Lines seen = calls.take();
    EXPECT_EQ(Lines(seen.end() - 11, seen.end()),
              cat({report("error", "ERR", "Voxmere - Hiba"),
                   report("error", "ERR", "Voxmere - Hiba"),
                   {"notify Voxmere hiba | the model failed\nbadly", "sleep 0.6"},
                   report("idle", "IDLE", "Voxmere - Keszenlet")}));

    // The next dictation runs normally.
    dictate();
    EXPECT_EQ(take_log().back(), "Allapot -> idle");
    EXPECT_TRUE(contains(calls.take(), "core inject utána"));
}

TEST_F(TrayAppTest, SwitchingOffWhileIdleReportsIdleAndIgnoresTheChord) {
    started();
    tray->choose("Diktalas: BE");
    EXPECT_EQ(take_log(), Lines{"Allapot -> idle"});
    EXPECT_EQ(calls.take(), cat({report("idle", "IDLE", "Voxmere - Keszenlet", "KI"),
                                 {"menu Allapot: idle / Diktalas: KI"}}));

    dictate();
    EXPECT_EQ(take_log(), Lines{});
    EXPECT_EQ(calls.take(), Lines{});

    tray->choose("Diktalas: KI");
    EXPECT_EQ(take_log(), Lines{});
    EXPECT_EQ(calls.take(), Lines{"menu Allapot: idle / Diktalas: BE"});
    EXPECT_EQ(shown(), "Allapot: idle");
}

// Mended fault: switching off while the chord was held left the recording running, and the next
// dictation after switching on typed the old speech too. Switching off discards it.
TEST_F(TrayAppTest, SwitchingOffDuringARecordingDiscardsItAndTheNextHoldsOnlyItsOwnAudio) {
    script = {{"egész"}};
    started();
    detector->press();
    recorder->feed({0.1f, 0.1f, 0.1f});  // speech meant for nobody
    tray->choose("Diktalas: BE");
    detector->release();
    tray->choose("Diktalas: KI");
    detector->press();
    recorder->feed({0.2f});
    detector->release();
    finish();

    const Lines seen = calls.take();
    const Lines head =
        cat({report("rec", "REC", "Voxmere - Felvetel"),
             {"rec start_recording", "rec stop"},
             report("idle", "IDLE", "Voxmere - Keszenlet", "KI"),
             {"menu Allapot: idle / Diktalas: KI", "menu Allapot: idle / Diktalas: BE"},
             report("rec", "REC", "Voxmere - Felvetel"),
             {"rec start_recording", "rec stop", "rec save"},
             report("transcribing", "WORK", "Voxmere - Feldolgozas"),
             // The pre-roll's two samples and the one fed during this press, no more.
             {"core transcribe 3 samples"}});
    ASSERT_GE(seen.size(), head.size());
    EXPECT_EQ(Lines(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "rec save"), 1);
    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec", "Felvetel eldobva (Diktalas: KI)", "Allapot -> idle",
                     "Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                     "Allapot -> done", DICTATION_LOG, "Allapot -> done",
                     "notify: Voxmere - kesz | egész", "Allapot -> idle"}));
}

// Mended fault: the earlier dictation's "done" and "idle" landed on the newer recording, so the
// icon said idle while the user spoke, and its title showed the other dictation's text. A press
// while a dictation transcribes shows "rec" until its own release; the earlier one's reports are
// logged but not shown, and each notification carries its own dictation's text.
TEST_F(TrayAppTest, APressWhileTranscribingShowsRecAndTheEarlierReportsDoNotOverrideIt) {
    Gate first_held;
    script = {{"első", false, &first_held}, {"második"}};
    started();

    detector->press();
    detector->release();
    first_held.wait_reached();
    detector->press();
    EXPECT_EQ(shown(), "Allapot: rec");
    first_held.open();
    EXPECT_TRUE(app->wait_for_dictations());
    EXPECT_EQ(shown(), "Allapot: rec");
    const Lines while_recording = calls.take();
    EXPECT_EQ(std::count(while_recording.begin(), while_recording.end(), "image REC"), 2);
    EXPECT_EQ(std::count(while_recording.begin(), while_recording.end(), "image DONE"), 0);
    EXPECT_EQ(std::count(while_recording.begin(), while_recording.end(), "image IDLE"), 0);
    EXPECT_TRUE(contains(while_recording, "notify Voxmere - kesz | első"));
    EXPECT_FALSE(contains(while_recording, "sleep 0.35")) << "no pause for a display not shown";
    detector->release();
    finish();

    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                     "Allapot -> rec", "Allapot -> done (korabbi diktalas)", DICTATION_LOG,
                     "Allapot -> done (korabbi diktalas)", "notify: Voxmere - kesz | első",
                     "Allapot -> idle (korabbi diktalas)",
                     // The second dictation's own sequence, as that of any single one.
                     "Allapot -> transcribing", "Allapot -> transcribing", "Allapot -> done",
                     DICTATION_LOG, "Allapot -> done", "notify: Voxmere - kesz | második",
                     "Allapot -> idle"}));
    const Lines after = calls.take();
    EXPECT_TRUE(contains(after, "title Voxmere - Kesz | második"));
    EXPECT_TRUE(contains(after, "notify Voxmere - kesz | második"));
    EXPECT_FALSE(contains(after, "title Voxmere - Kesz | első"));
}

// Mended fault: two quick dictations waited on a lock that does not serve in order, and could
// be typed the wrong way round. The second waits for the first on the one worker, shown as at
// work from its release, and is typed after it.
TEST_F(TrayAppTest, TwoQuickDictationsAreTypedInTheOrderTheyWereSpoken) {
    Gate first_held;
    script = {{"első", false, &first_held}, {"második"}};
    started();

    detector->press();
    recorder->feed({0.5f});
    detector->release();
    first_held.wait_reached();
    detector->press();
    detector->release();
    EXPECT_EQ(shown(), "Allapot: transcribing");
    first_held.open();
    finish();

    const Lines seen = calls.take();
    const auto at = [&](const std::string& call) {
        return std::find(seen.begin(), seen.end(), call) - seen.begin();
    };
    EXPECT_LT(at("core transcribe 3 samples"), at("core inject első"));
    EXPECT_LT(at("core inject első"), at("core transcribe 2 samples"));
    EXPECT_LT(at("core transcribe 2 samples"), at("core inject második"));
    EXPECT_EQ(
        take_log(),
        (Lines{"Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
               "Allapot -> rec", "Allapot -> transcribing", "Allapot -> done (korabbi diktalas)",
               DICTATION_LOG, "Allapot -> done (korabbi diktalas)", "notify: Voxmere - kesz | első",
               "Allapot -> idle (korabbi diktalas)", "Allapot -> transcribing",
               "Allapot -> transcribing", "Allapot -> done", DICTATION_LOG, "Allapot -> done",
               "notify: Voxmere - kesz | második", "Allapot -> idle"}));
}

// A press that records nothing while an earlier dictation transcribes gives the display back to
// that one, whose reports are shown again.
TEST_F(TrayAppTest, AnEmptyPressDuringATranscriptionGivesTheDisplayBack) {
    Gate first_held;
    script = {{"első", false, &first_held}};
    started();
    detector->press();
    detector->release();
    first_held.wait_reached();
    recorder->recording = std::nullopt;
    detector->press();
    detector->release();
    EXPECT_EQ(shown(), "Allapot: transcribing");
    first_held.open();
    finish();
    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                     "Allapot -> rec", "Allapot -> transcribing", "Allapot -> done", DICTATION_LOG,
                     "Allapot -> done", "notify: Voxmere - kesz | első", "Allapot -> idle"}));
}

// Quitting stops the worker: the dictation under way still finishes, the one waiting its turn
// is dropped, and the controller ends without a thread left running.
TEST_F(TrayAppTest, QuitLetsTheDictationUnderWayFinishAndDropsTheWaitingOne) {
    Gate first_held;
    script = {{"első", false, &first_held}, {"második"}};
    started();
    detector->press();
    detector->release();
    first_held.wait_reached();
    detector->press();
    detector->release();
    tray->choose("Kilepes");
    first_held.open();
    EXPECT_FALSE(app->wait_for_dictations());
    threads.join_all();
    app.reset();
    const Lines seen = calls.take();
    EXPECT_TRUE(contains(seen, "core inject első"));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& c) { return c.starts_with("core transcribe"); }),
              1);
}

TEST_F(TrayAppTest, QuitWhileTheModelLoadsStopsAtOnceWithoutNotification) {
    Gate loading;
    load_gate = &loading;
    app = std::make_unique<TrayApp>(backend(), tmp.path());
    app->run();
    loading.wait_reached();
    calls.take();

    tray->choose("Kilepes");
    EXPECT_EQ(calls.take(), (Lines{"hk stop", "rec close", "stop"}));
    // The process would be gone by now; let the back-end thread end before the gate goes.
    loading.open();
    threads.join_all();
}

TEST_F(TrayAppTest, QuitRemovesTheHookClosesTheStreamAndStopsTheLoop) {
    started();
    tray->choose("Kilepes");
    EXPECT_EQ(calls.take(), (Lines{"hk stop", "rec close", "stop"}));
}

TEST_F(TrayAppTest, PreviewIsTrimmedCutToEightyCharactersWithLineFeedsAsSpaces) {
    const std::string a77 = [] {
        std::string s;
        for (int i = 0; i < 77; ++i) s += "á";
        return s;
    }();
    const struct {
        std::string typed, preview;
    } cases[] = {
        {a77 + "ééé", a77 + "ééé"},                         // exactly 80: whole
        {a77 + "ééé" + std::string(20, 'x'), a77 + "..."},  // 100: 77 and "..."
        {"\n első\r\nsor\tvége\n ", "első\r sor\tvége"},    // line feeds become spaces
    };
    for (const auto& c : cases) script.push_back({c.typed});
    started();
    for (const auto& c : cases) {
        dictate();
        const Lines seen = calls.take();
        EXPECT_NE(std::find(seen.begin(), seen.end(), "notify Voxmere - kesz | " + c.preview),
                  seen.end())
            << c.typed;
        EXPECT_EQ(_preview(c.typed), c.preview);
    }
}

// Mended fault: a failure inside on_stop no longer leaves the state at "rec" silently; it is
// logged, reported, notified, and idle follows after the pause. The notification is not shown
// on the hook's thread (here the test's): it waits for the tray loop, which may itself be
// waiting for the hook's thread to end (quit).
TEST_F(TrayAppTest, FailureInsideTheChordCallbacksIsReportedThroughTheHookErrorCallback) {
    script = {{"rendben"}};
    started();
    recorder->fail_stop = true;
    const std::size_t notified_before = tray->notified_on().size();
    dictate();
    const std::vector<std::thread::id> notified = tray->notified_on();
    ASSERT_EQ(notified.size(), notified_before + 1);
    EXPECT_NE(notified.back(), std::this_thread::get_id());

    EXPECT_EQ(take_log(), (Lines{"Allapot -> rec", "HIBA hotkey: AudioError: the stream\\nbroke",
                                 "Allapot -> error", "notify: Voxmere hiba | the stream", "broke",
                                 "Allapot -> idle"}));
    EXPECT_EQ(calls.take(), cat({report("rec", "REC", "Voxmere - Felvetel"),
                                 {"rec start_recording", "rec stop"},
                                 report("error", "ERR", "Voxmere - Hiba"),
                                 {"notify Voxmere hiba | the stream\nbroke", "sleep 0.6"},
                                 report("idle", "IDLE", "Voxmere - Keszenlet")}));

    recorder->fail_stop = false;
    dictate();
    EXPECT_TRUE(contains(calls.take(), "core inject rendben"));
}

// Guards: after sleep or a locked session the hook must be renewed, off the tray loop (which
// would otherwise wait for a WAV write in progress), and logged; a failed renewal must be seen.
TEST_F(TrayAppTest, ResumeAndUnlockRenewTheHookOffTheLoopAndLogIt) {
    app = std::make_unique<TrayApp>(backend(), tmp.path());
    tray->session(SessionEvent::resumed);  // before the back end: no hook to renew
    threads.join_all();
    calls.take();
    take_log();

    started();
    const std::size_t before = threads.count();
    tray->session(SessionEvent::resumed);
    EXPECT_EQ(threads.count(), before + 1) << "renewed on a thread of its own";
    threads.join_all();
    tray->session(SessionEvent::unlocked);
    threads.join_all();
    EXPECT_EQ(calls.take(), (Lines{"hk restart", "hk restart"}));
    EXPECT_EQ(take_log(), (Lines{"Hotkey hook ujra (ebredes)", "Hotkey hook ujra (feloldas)"}));

    detector->fail_restart = true;
    tray->session(SessionEvent::unlocked);
    threads.join_all();
    const std::exception_ptr refused =
        std::make_exception_ptr(OsError(1428, "SetWindowsHookExW(WH_KEYBOARD_LL)"));
    EXPECT_EQ(
        take_log(),
        (Lines{"HIBA hotkey ujra: " + voxmere::describe_error(refused), "Allapot -> error",
               "notify: Voxmere hiba | " + voxmere::error_message(refused), "Allapot -> idle"}));
}

// Mended fault: on a full disk the dictation was lost. The samples go to the recogniser from
// memory; the failed WAV write is logged and the text is still typed.
TEST_F(TrayAppTest, AFailedWavWriteIsLoggedAndTheDictationStillTypes) {
    script = {{"megvan"}};
    started();
    recorder->fail_save = true;
    dictate();
    EXPECT_EQ(take_log(),
              (Lines{"Allapot -> rec",
                     "HIBA wav: IOError: cannot write last_dictation.wav.tmp: No space left",
                     "Allapot -> transcribing", "Allapot -> transcribing", "Allapot -> done",
                     DICTATION_LOG, "Allapot -> done", "notify: Voxmere - kesz | megvan",
                     "Allapot -> idle"}));
    EXPECT_TRUE(contains(calls.take(), "core inject megvan"));
}

TEST_F(TrayAppTest, DownloadProgressShowsInTheTitleWhileLoadingAndIsLogged) {
    progress = {"modell letoltese 37%"};
    app = std::make_unique<TrayApp>(backend(), tmp.path());
    app->run();
    threads.join_all();
    const Lines log_seen = take_log();
    EXPECT_NE(std::find(log_seen.begin(), log_seen.end(), "Modell: modell letoltese 37%"),
              log_seen.end());
    const Lines seen = calls.take();
    EXPECT_NE(
        std::find(seen.begin(), seen.end(), "title Voxmere - Betoltes | modell letoltese 37%"),
        seen.end());
    EXPECT_EQ(seen.back(), "notify Voxmere | Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift");
}

namespace {

// The "Mikrofon" submenu as the tray would show it: label, and [x] on the checked entry.
Lines microphone_menu(FakeTray& tray) {
    Lines out;
    for (const MenuItem& m : entry(tray, "Mikrofon").submenu())
        out.push_back(m.label() + (m.is_checked() ? " [x]" : " [ ]"));
    return out;
}

void choose_microphone(FakeTray& tray, const std::string& label) {
    for (const MenuItem& m : entry(tray, "Mikrofon").submenu())
        if (m.label() == label) return m.action(tray, m);
    FAIL() << "no microphone " << label;
}

bool contains_in_order(const Lines& all, const Lines& wanted) {
    auto at = all.begin();
    for (const std::string& w : wanted) {
        at = std::find(at, all.end(), w);
        if (at == all.end()) return false;
        ++at;
    }
    return true;
}

}  // namespace

// Catches a list without its default first and marked, a choice that does not reopen the stream
// at once or is not saved, a device that will not open being saved or checked anyway, and a
// failed save undoing a switch that worked.
TEST_F(TrayAppTest, TheMicrophoneMenuListsTheDevicesAndSwitchesAtOnce) {
    mics = {{"hw-a", "Beepitett", true}, {"usb-b", "USB headset", false}};
    app = std::make_unique<TrayApp>(with_mics(), tmp.path());
    app->run();
    threads.join_all();
    const Lines start = take_log();
    EXPECT_TRUE(contains_in_order(
        start, {"Mikrofon stream elindult", "Mikrofon: Beepitett (alapertelmezett)"}))
        << ::testing::PrintToString(start);
    EXPECT_TRUE(contains_in_order(calls.take(), {"rec use_device ", "rec start_stream"}));
    EXPECT_TRUE(entry(*tray, "Mikrofon").is_enabled());
    EXPECT_EQ(microphone_menu(*tray),
              (Lines{"Beepitett (alapertelmezett) [x]", "USB headset [ ]"}));

    choose_microphone(*tray, "USB headset");
    threads.join_all();
    EXPECT_THAT(calls.take(), ::testing::Contains("rec use_device usb-b"));
    EXPECT_EQ(take_log(), Lines{"Mikrofon valasztva: USB headset"});
    EXPECT_EQ(saved, Lines{"usb-b"});
    EXPECT_EQ(microphone_menu(*tray),
              (Lines{"Beepitett (alapertelmezett) [ ]", "USB headset [x]"}));

    recorder->fail_device = "hw-a";
    choose_microphone(*tray, "Beepitett (alapertelmezett)");
    threads.join_all();
    EXPECT_EQ(take_log(), (Lines{"HIBA mikrofon valtas: PortAudioError: device unavailable",
                                 "notify: Voxmere hiba | Mikrofon: device unavailable"}));
    EXPECT_EQ(saved, Lines{"usb-b"});
    EXPECT_EQ(microphone_menu(*tray),
              (Lines{"Beepitett (alapertelmezett) [ ]", "USB headset [x]"}));

    recorder->fail_device = "-";
    fail_save_mic = true;
    choose_microphone(*tray, "Beepitett (alapertelmezett)");
    threads.join_all();
    EXPECT_EQ(take_log(),
              (Lines{"Mikrofon valasztva: Beepitett",
                     "HIBA mikrofon mentese: SettingsError: settings.json: not valid JSON",
                     "notify: Voxmere hiba | settings.json: not valid JSON"}));
    EXPECT_EQ(microphone_menu(*tray),
              (Lines{"Beepitett (alapertelmezett) [x]", "USB headset [ ]"}));
}

// Catches a saved microphone that is gone failing the start or being dropped without a word,
// the saved choice being overwritten by the fallback, a present one not used, and an invalid
// setting that does not stop the start.
TEST_F(TrayAppTest, ASavedMicrophoneMissingAtStartFallsBackToTheDefaultAndSaysSo) {
    mics = {{"hw-a", "Beepitett", true}, {"usb-b", "USB headset", false}};
    const struct {
        std::string saved;
        Lines log;
        std::string device;
    } cases[] = {
        {"usb-b", {"Mikrofon stream elindult", "Mikrofon: USB headset"}, "usb-b"},
        {"bt-c",
         {"Mikrofon: a mentett \"bt-c\" nem talalhato, helyette: Beepitett",
          "notify: Voxmere | A mentett mikrofon (bt-c) nem talalhato, helyette: Beepitett "
          "(alapertelmezett)",
          "Mikrofon stream elindult", "Mikrofon: Beepitett (alapertelmezett)"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        saved_mic = c.saved;
        app = std::make_unique<TrayApp>(with_mics(), tmp.path());
        app->run();
        threads.join_all();
        const Lines log = take_log();
        EXPECT_TRUE(contains_in_order(log, c.log)) << ::testing::PrintToString(log);
        EXPECT_EQ(shown(), "Allapot: idle");
        EXPECT_TRUE(
            contains_in_order(calls.take(), {"rec use_device " + c.device, "rec start_stream"}));
        EXPECT_TRUE(saved.empty());
        threads.join_all();
    }

    saved_mic = "!";
    app = std::make_unique<TrayApp>(with_mics(), tmp.path());
    app->run();
    threads.join_all();
    EXPECT_EQ(shown(), "Allapot: error");
    EXPECT_THAT(take_log(), ::testing::Contains("HIBA backend init: SettingsError: settings.json: "
                                                "\"microphone\" bad"));
}
