// TrayApp: the dictation controller. The order of reports, log lines and notifications in each
// operation is part of what the user sees (icon, title, log), so each step stays where it is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "tray_internal.hpp"
#include "voxmere/desktop_shell.hpp"
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"
#include "voxmere/voxmere_tray.hpp"

namespace voxmere::tray {
namespace {

// A failed menu refresh only leaves a stale menu text; the next refresh repairs it.
void refresh_menu(TrayIcon& icon) noexcept {
    try {
        icon.update_menu();
    } catch (...) {
    }
}

// What a dictation took, for judging the wait after the release: the recording's length, the
// recognition and the typing.
std::string dictation_log_line(const DeliveredText& r) {
    char line[128];
    std::snprintf(line, sizeof line, "Diktalas: felvetel %.2f s, felismeres %.2f s, gepeles %.2f s",
                  r.recording_seconds, r.recognition_seconds, r.typing_seconds);
    return line;
}

// Speech that never reached the model is not lost without a word: its level against the floor.
std::string quiet_speech_log_line(const DeliveredText& r) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "Halk beszed kihagyva: %d szakasz, a leghangosabb %.1f dBFS (hatar %.1f dBFS)%s",
                  r.quiet_spans, r.quiet_loudest_dbfs, r.quiet_floor_dbfs,
                  r.only_quiet_speech ? ", mas beszed nem volt" : "");
    return line;
}

State state_of(dictation::Stage stage) noexcept {
    switch (stage) {
        case dictation::Stage::transcribing:
            return State::transcribing;
        case dictation::Stage::done:
            return State::done;
        case dictation::Stage::error:
            break;
    }
    return State::error;
}

}  // namespace

void Backend::default_sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void Backend::default_spawn(std::function<void()> fn) {
    // A failure escaping a background thread ends that thread alone, never the process.
    std::thread([fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
        }
    }).detach();
}

TrayApp::TrayApp(Backend backend, std::filesystem::path base_dir)
    : backend_(std::move(backend)),
      base_dir_(std::move(base_dir)),
      _states(std::make_unique<States>()) {
    std::vector<MenuItem> menu(10);
    menu[0].computed_text = [this](const MenuItem& item) { return _menu_state_text(item); };
    menu[0].enabled = false;
    menu[0].computed_enabled = [this](const MenuItem&) {
        return !ready.load() && _states->shown() == State::error;
    };
    menu[0].action = [this](TrayIcon&, const MenuItem&) { _retry_start(); };
    menu[1].computed_text = [this](const MenuItem& item) { return _menu_enabled_text(item); };
    menu[1].action = [this](TrayIcon& i, const MenuItem& item) { toggle_enabled(i, item); };
    menu[2].text = "Utolso diktalas masolasa";
    menu[2].computed_enabled = [this](const MenuItem&) {
        return backend_.copy_text && !last_delivered.load().empty();
    };
    menu[2].action = [this](TrayIcon& i, const MenuItem& item) { copy_last_dictation(i, item); };
    menu[3].text = "Inditas bejelentkezeskor";
    menu[3].computed_enabled = [this](const MenuItem&) {
        return backend_.autostart_enabled && backend_.set_autostart;
    };
    menu[3].computed_checked = [this](const MenuItem&) { return _autostart_checked(); };
    menu[3].action = [this](TrayIcon& i, const MenuItem& item) { toggle_autostart(i, item); };
    menu[4].text = std::string(MICROPHONE_MENU_TEXT);
    menu[4].computed_enabled = [this](const MenuItem&) { return !microphones.load().empty(); };
    menu[4].computed_submenu = [this](const MenuItem&) { return _microphone_menu(); };
    menu[5] = MenuItem::make_separator();
    menu[6].text = "Ertesites teszt";
    menu[6].action = [this](TrayIcon& i, const MenuItem& item) { test_notify(i, item); };
    menu[7].text = "Mappa megnyitasa";
    menu[7].action = [this](TrayIcon& i, const MenuItem& item) { open_folder(i, item); };
    menu[8].text = "Log megnyitasa";
    menu[8].action = [this](TrayIcon& i, const MenuItem& item) { open_log(i, item); };
    menu[9].text = "Kilepes";
    menu[9].action = [this](TrayIcon& i, const MenuItem& item) { quit(i, item); };

    icon = backend_.make_tray("Voxmere", ICON_INIT, "Voxmere", std::move(menu));
    icon->on_session_event([this](SessionEvent event) { _on_session_event(event); });
    _worker = std::thread([this] {
        _dictations.run_until_stopped();
        std::lock_guard lock(_worker_mutex);
        _worker_ended = true;
        _worker_changed.notify_all();
    });
    log("TrayApp init, BASE_DIR=" + path_to_utf8(base_dir_));
}

TrayApp::~TrayApp() { _stop_worker(std::chrono::steady_clock::time_point::max()); }

void TrayApp::run() {
    log("icon.run indul");
    icon->run([this](TrayIcon&) { _setup(*icon); });
    // After quit no dictation starts any more, and the one under way gets a moment to finish
    // its typing; one that takes longer ends with the process.
    if (_dictations.stopped())
        _stop_worker(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(WORKER_QUIT_WAIT_S)));
}

void TrayApp::_stop_worker(std::chrono::steady_clock::time_point deadline) {
    _dictations.stop();
    if (!_worker.joinable()) return;
    bool ended;
    {
        std::unique_lock lock(_worker_mutex);
        if (deadline == std::chrono::steady_clock::time_point::max())
            _worker_changed.wait(lock, [this] { return _worker_ended; });
        else
            _worker_changed.wait_until(lock, deadline, [this] { return _worker_ended; });
        ended = _worker_ended;
    }
    if (ended)
        _worker.join();
    else
        _worker.detach();  // the process ends without destroying the controller
}

bool TrayApp::wait_for_dictations(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(_worker_mutex);
    const auto finished = [this] { return _unfinished == 0 || _worker_ended; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        _worker_changed.wait(lock, finished);
        return _unfinished == 0;
    }
    return _worker_changed.wait_until(lock, deadline, finished) && _unfinished == 0;
}

void TrayApp::_setup(TrayIcon&) {
    try {
        icon->set_visible(true);
    } catch (...) {
        log("visible hiba: " + describe_error(std::current_exception()));
    }
    backend_.spawn([this] { late_show(); });
}

void TrayApp::late_show() {
    backend_.sleep(LATE_SHOW_DELAY_S);
    try {
        _set_icon_for_state(State::idle);
        icon->set_visible(true);
        _set_title(_states->shown());
    } catch (...) {
        log("Icon refresh hiba: " + describe_error(std::current_exception()));
    }
    backend_.spawn([this] { _initialize_backend(); });
}

void TrayApp::_initialize_backend() {
    // One start at a time; a retry asked for while one runs is dropped.
    if (_initializing.exchange(true)) return;
    struct Finished {
        std::atomic<bool>& flag;
        ~Finished() { flag.store(false); }
    } finished{_initializing};
    try {
        on_state(State::betoltes);
        // Each step runs once; after a failure a retry runs the failed step and those after it.
        // The hook comes first, so that a press during the load is answered, and a press after
        // a failed start can start again.
        if (!hk.load()) {
            std::shared_ptr<ChordDetector> h = backend_.make_detector(
                base_dir_, [this] { on_start(); }, [this] { on_stop(); },
                [this](std::exception_ptr e) { _on_hotkey_error(e); });
            h->start();
            hk.store(h);
            log("Hotkey hook elindult");
        }

        std::shared_ptr<Recorder> r = rec.load();
        if (!r) {
            r = backend_.make_recorder(base_dir_, PREROLL_MS);
            r->watch_stream([this](std::exception_ptr e) { _on_microphone_lost(e); },
                            [this] { _on_microphone_restored(); });
            rec.store(r);
        }
        _select_start_microphone(*r);
        r->start_stream();
        log("Mikrofon stream elindult");
        _log_microphone_in_use();

        std::shared_ptr<DictationCore> c = core.load();
        if (!c) {
            const CoreSettings settings{base_dir_, std::string(MODEL_NAME), std::string(LANGUAGE),
                                        BEAM_SIZE};
            c = backend_.make_core(
                // The core reports from inside transcribe(), on the worker, for the dictation
                // the worker carries out.
                settings,
                [this](dictation::Stage stage) { _report(_working.load(), state_of(stage)); },
                [this](const std::string& text) { _on_progress(text); });
            core.store(c);
            const std::string label = c->model_label();
            log(label.empty() ? "VoxmereCore letrejott"
                              : "VoxmereCore letrejott (modell: " + label + ")");
            _report_file_problems(c->file_problems(), true);
        }
        const std::string model = c->model_label();
        const std::string hotkey = "Fut a hatterben. Hotkey: " + hk.load()->hotkey_text();

        // Released only now: whoever sees ready also sees rec, core and hk stored.
        ready.store(true, std::memory_order_release);
        on_state(State::idle);
        if (NOTIFY_ON_STARTUP)
            _notify("Voxmere", model.empty() ? hotkey : hotkey + ". Modell: " + model);
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        ready.store(false);
        on_state(State::error);
        log("HIBA backend init: " + describe_error(e));
        if (NOTIFY_ON_ERROR) {
            // The retry hint always fits: the notice gives way to it.
            const std::string hint(RETRY_HINT_MESSAGE);
            _notify("Voxmere hiba",
                    _startup_error_notice(e, USER_README,
                                          MAX_NOTIFICATION_UNITS - _utf16_units(hint) - 1) +
                        "\n" + hint);
        }
    }
}

void TrayApp::on_state(State st) { _log_and_show(_states->controller(st), st, ""); }

void TrayApp::_report(std::uint64_t n, State st, std::string_view extra) {
    _log_and_show(_states->dictation(n, st), st, extra);
}

void TrayApp::_log_and_show(std::optional<State> shown, State reported, std::string_view extra) {
    if (!shown) {
        // An earlier dictation still at work: the user sees the newer one.
        log("Allapot -> " + std::string(_state_row(reported).code) + " (korabbi diktalas)");
        return;
    }
    log("Allapot -> " + std::string(_state_row(*shown).code));
    _set_icon_for_state(*shown);
    _set_title(*shown, *shown == reported ? extra : std::string_view());
    refresh_menu(*icon);
}

void TrayApp::_on_progress(const std::string& text) {
    log("Modell: " + text);
    if (ready.load(std::memory_order_acquire)) return;
    if (_states->shown() == State::betoltes) _set_title(State::betoltes, text);
}

void TrayApp::_notify_later(std::string title, std::string message) {
    backend_.spawn([this, title = std::move(title), message = std::move(message)] {
        _notify(title, message);
    });
}

void TrayApp::on_start() {
    _press_accepted.store(false);
    _press_dictation.store(0);
    if (!enabled.load()) return;
    if (!ready.load(std::memory_order_acquire)) {
        _on_press_before_ready();
        return;
    }
    const std::shared_ptr<Recorder> r = rec.load();
    if (!r->stream_ok()) {
        log("HIBA diktalas: nincs mikrofon");
        if (NOTIFY_ON_ERROR) _notify_later("Voxmere hiba", std::string(NO_MICROPHONE_MESSAGE));
        return;
    }
    const std::uint64_t n = _states->begin();
    _press_dictation.store(n);
    _log_and_show(State::rec, State::rec, "");
    r->start_recording();
    _press_accepted.store(true);
    // Switched off between the check above and the start: that recording is not wanted.
    if (!enabled.load()) _discard_recording();
}

void TrayApp::_retry_start() {
    if (ready.load(std::memory_order_acquire) || _states->shown() != State::error) return;
    log("Ujraproba: backend init");
    backend_.spawn([this] { _initialize_backend(); });
}

void TrayApp::_on_press_before_ready() {
    if (_states->shown() == State::error) {
        _retry_start();
        return;
    }
    log("Hotkey: a modell meg betoltodik");
    if (NOTIFY_ON_ERROR) _notify_later("Voxmere", std::string(STILL_LOADING_MESSAGE));
}

void TrayApp::_discard_recording() {
    const std::shared_ptr<Recorder> r = rec.load();
    // Whoever takes the accepted press ends it: the toggle or a press that saw the toggle.
    if (!r || !_press_accepted.exchange(false)) return;
    _states->end(_press_dictation.load());
    if (r->stop_recording()) log("Felvetel eldobva (Diktalas: KI)");
}

void TrayApp::_on_microphone_lost(std::exception_ptr error) noexcept {
    try {
        log("HIBA mikrofon: " + describe_error(error));
        on_state(State::error);
        if (NOTIFY_ON_ERROR)
            _notify_later("Voxmere hiba", "Mikrofon: " + error_message(error) + " - " +
                                              std::string(MICROPHONE_RETRY_MESSAGE));
    } catch (...) {
        // Nothing goes back into the recorder's thread.
    }
}

void TrayApp::_on_microphone_restored() noexcept {
    try {
        log("Mikrofon ujra elerheto");
        if (_states->shown() == State::error) on_state(State::idle);
        _notify_later("Voxmere", std::string(MICROPHONE_BACK_MESSAGE));
    } catch (...) {
    }
}

void TrayApp::_report_file_problems(const std::vector<std::string>& problems, bool from_start) {
    std::vector<std::string> fresh;
    {
        std::lock_guard lock(_problems_mutex);
        std::vector<std::string>& told =
            from_start ? _start_problems_told : _dictation_problems_told;
        for (const std::string& p : problems)
            if (std::find(told.begin(), told.end(), p) == told.end()) fresh.push_back(p);
        // A file mended in between is told of again when it breaks again.
        if (from_start)
            told.insert(told.end(), fresh.begin(), fresh.end());
        else
            told = problems;
    }
    for (const std::string& p : fresh) {
        log("HIBA beallitasok: " + escape_line_breaks(p) + " - az alapertekek ervenyesek");
        if (NOTIFY_ON_ERROR) _notify_later("Voxmere hiba", _file_problem_notice(p));
    }
}

void TrayApp::on_stop() {
    if (!_press_accepted.exchange(false)) return;
    const std::uint64_t n = _press_dictation.load();
    if (!enabled.load() || !ready.load(std::memory_order_acquire)) {
        _states->end(n);
        return;
    }
    const std::shared_ptr<Recorder> r = rec.load();
    std::optional<Recording> recording = r->stop_recording();
    if (!recording || recording->samples.empty()) {
        _report(n, State::idle);
        return;
    }
    // The file is a copy for the user; a full disk must not cost the dictation itself.
    try {
        r->save_wav(*recording);
    } catch (...) {
        log("HIBA wav: " + describe_error(std::current_exception()));
    }
    bool waits;
    {
        std::lock_guard lock(_worker_mutex);
        waits = _unfinished > 0;
        ++_unfinished;
    }
    // Behind an earlier dictation: shown as at work at once, not left at "rec" until its turn.
    if (waits) _report(n, State::transcribing);
    const bool posted = _dictations.post([this, n, rec = std::move(*recording)]() mutable {
        _run_dictation(n, std::move(rec));
        std::lock_guard lock(_worker_mutex);
        --_unfinished;
        _worker_changed.notify_all();
    });
    if (!posted) {
        // Quitting: the worker takes no more dictations.
        std::lock_guard lock(_worker_mutex);
        --_unfinished;
        _states->end(n);
    }
}

void TrayApp::_run_dictation(std::uint64_t n, Recording recording) {
    _working.store(n);
    // The pause only holds "done" or "error" on the display, which a newer dictation has taken.
    const auto pause = [this, n](double seconds) {
        if (_states->follows(n)) backend_.sleep(seconds);
    };
    try {
        _report(n, State::transcribing);
        const DeliveredText result = core.load()->transcribe(std::move(recording));
        const bool on_clipboard = result.destination == dictation::Destination::clipboard;
        _report_file_problems(result.file_problems, false);
        if (!result.format_error.empty()) {
            // Nothing typed; what was said is kept in the log and, when it could, on the
            // clipboard.
            log("HIBA formazas: " + result.format_error);
            log("Felismert szoveg: " + escape_line_breaks(result.text));
            log(dictation_log_line(result));
            if (on_clipboard) log("A felismert szoveg a vagolapra kerult");
            _report(n, State::error);
            if (NOTIFY_ON_ERROR)
                _notify("Voxmere hiba",
                        _unformatted_notice(result.text, on_clipboard, result.format_error));
            pause(ERROR_PAUSE_S);
            _report(n, State::idle);
            return;
        }
        if (!result.unknown_action.empty())
            log("Ismeretlen muvelet: \"" + escape_line_breaks(result.unknown_action) +
                "\" (csak UNDO vagy BACKSPACE), nem tortent semmi");
        if (!result.text.empty()) last_delivered.store(result.text);
        if (result.quiet_spans > 0) log(quiet_speech_log_line(result));
        log(dictation_log_line(result));
        if (on_clipboard) log("Rendszergazdai ablak: nincs gepeles, a szoveg a vagolapra kerult");
        _report(n, State::done, result.text);
        if (NOTIFY_ON_DONE && !result.text.empty())
            _notify("Voxmere - kesz",
                    on_clipboard ? std::string(ELEVATED_WINDOW_MESSAGE) : _preview(result.text));
        // The user spoke, or thought so, and nothing came: say why.
        else if (NOTIFY_ON_DONE && result.only_quiet_speech)
            _notify("Voxmere", std::string(TOO_QUIET_MESSAGE));
        pause(DONE_PAUSE_S);
        _report(n, State::idle);
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        log("HIBA transcribe: " + describe_error(e));
        _report(n, State::error);
        if (NOTIFY_ON_ERROR) _notify("Voxmere hiba", error_message(e));
        pause(ERROR_PAUSE_S);
        _report(n, State::idle);
    }
}

void TrayApp::_on_hotkey_error(std::exception_ptr error) noexcept {
    try {
        // The press whose start or stop failed records nothing more.
        _press_accepted.store(false);
        _states->end(_press_dictation.load());
        log("HIBA hotkey: " + describe_error(error));
        on_state(State::error);
        // The notification waits for the tray loop, and quitting on that loop waits for this
        // thread to end, so it is shown from a thread of its own, as is the pause.
        backend_.spawn([this, message = error_message(error)] {
            if (NOTIFY_ON_ERROR) _notify("Voxmere hiba", message);
            backend_.sleep(ERROR_PAUSE_S);
            on_state(State::idle);
        });
    } catch (...) {
        // Nothing may go back into the hook from here.
    }
}

void TrayApp::_on_session_event(SessionEvent event) {
    backend_.spawn([this, event] { _renew_hotkey_hook(event); });
}

void TrayApp::_renew_hotkey_hook(SessionEvent event) {
    // Before the back end has stored its detector there is no hook to renew; the start installs
    // a fresh one anyway.
    const std::shared_ptr<ChordDetector> h = hk.load();
    if (!h) return;
    try {
        h->restart();
        log(event == SessionEvent::resumed ? "Hotkey hook ujra (ebredes)"
                                           : "Hotkey hook ujra (feloldas)");
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        log("HIBA hotkey ujra: " + describe_error(e));
        on_state(State::error);
        if (NOTIFY_ON_ERROR) _notify("Voxmere hiba", error_message(e));
        backend_.sleep(ERROR_PAUSE_S);
        on_state(State::idle);
    }
}

void TrayApp::toggle_enabled(TrayIcon&, const MenuItem&) {
    const bool now = !enabled.load();
    enabled.store(now);
    if (!now) {
        _discard_recording();
        on_state(State::idle);
    }
    refresh_menu(*icon);
}

void TrayApp::quit(TrayIcon&, const MenuItem&) {
    // Each clean-up step on its own, so that the loop is stopped in any case.
    if (const auto h = hk.load()) {
        try {
            h->stop();
        } catch (...) {
        }
    }
    if (const auto r = rec.load()) {
        try {
            r->close();
        } catch (...) {
        }
    }
    // No dictation starts any more; run() waits for the one under way once the loop has ended.
    _dictations.stop();
    icon->stop();
}

void TrayApp::copy_last_dictation(TrayIcon&, const MenuItem&) {
    const std::string text = last_delivered.load();
    if (text.empty() || !backend_.copy_text) return;
    try {
        backend_.copy_text(text);
        log("Utolso diktalas a vagolapon");
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        log("HIBA vagolap: " + describe_error(e));
        // On the tray loop: the notification must not wait for it.
        if (NOTIFY_ON_ERROR) _notify_later("Voxmere hiba", "Vagolap: " + error_message(e));
    }
}

bool TrayApp::_autostart_checked() const {
    // Read at every showing, so that an entry removed or pointed elsewhere by someone else shows.
    return backend_.autostart_enabled && backend_.autostart_enabled();
}

void TrayApp::toggle_autostart(TrayIcon&, const MenuItem&) {
    if (!backend_.autostart_enabled || !backend_.set_autostart) return;
    try {
        const bool on = !backend_.autostart_enabled();
        backend_.set_autostart(on);
        log(on ? "Inditas bejelentkezeskor: BE" : "Inditas bejelentkezeskor: KI");
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        log("HIBA inditas bejelentkezeskor: " + describe_error(e));
        if (NOTIFY_ON_ERROR)
            _notify_later("Voxmere hiba", "Inditas bejelentkezeskor: " + error_message(e));
    }
    refresh_menu(*icon);
}

namespace {

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The shown name of the microphone with this id ("" the default) in the list, or nothing.
std::optional<Microphone> find_microphone(const std::vector<Microphone>& list,
                                          const std::string& id) {
    for (const Microphone& m : list)
        if (id.empty() ? m.is_default : m.id == id) return m;
    return std::nullopt;
}

}  // namespace

std::vector<Microphone> TrayApp::_list_microphones(bool log_failure) {
    if (!backend_.list_microphones) return {};
    std::vector<Microphone> list;
    try {
        list = backend_.list_microphones();
    } catch (...) {
        if (log_failure) log("HIBA mikrofonok: " + describe_error(std::current_exception()));
    }
    _microphones_listed_at.store(steady_ms());
    const bool changed = microphones.load() != list;
    microphones.store(list);
    if (changed) refresh_menu(*icon);
    return list;
}

std::vector<MenuItem> TrayApp::_microphone_menu() {
    const std::int64_t listed = _microphones_listed_at.load();
    // A device plugged in since shows at the next showing; the list is made off the tray loop.
    if (backend_.list_microphones && listed != 0 &&
        steady_ms() - listed >= static_cast<std::int64_t>(MICROPHONE_LIST_REFRESH_S * 1000) &&
        !_listing_microphones.exchange(true)) {
        _microphones_listed_at.store(steady_ms());
        backend_.spawn([this] {
            struct Done {
                std::atomic<bool>& flag;
                ~Done() { flag.store(false); }
            } done{_listing_microphones};
            _list_microphones();
        });
    }
    const std::vector<Microphone> list = microphones.load();
    const std::string in_use = microphone.load();
    std::vector<MenuItem> entries;
    for (const Microphone& mic : list) {
        MenuItem e;
        e.text = mic.name + (mic.is_default ? std::string(DEFAULT_MICROPHONE_MARK) : "");
        const bool checked = in_use.empty() ? mic.is_default : mic.id == in_use;
        e.computed_checked = [checked](const MenuItem&) { return checked; };
        e.action = [this, mic](TrayIcon&, const MenuItem&) { choose_microphone(mic); };
        entries.push_back(std::move(e));
    }
    return entries;
}

void TrayApp::choose_microphone(const Microphone& mic) {
    backend_.spawn([this, mic] { _switch_microphone(mic); });
}

void TrayApp::_switch_microphone(const Microphone& mic) {
    std::lock_guard guard(_microphone_mutex);
    const std::shared_ptr<Recorder> r = rec.load();
    if (!r) return;
    try {
        r->use_device(mic.id);
        microphone.store(mic.id);
        log("Mikrofon valasztva: " + mic.name);
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        log("HIBA mikrofon valtas: " + describe_error(e));
        if (NOTIFY_ON_ERROR) _notify("Voxmere hiba", "Mikrofon: " + error_message(e));
        refresh_menu(*icon);
        return;
    }
    refresh_menu(*icon);
    if (backend_.save_microphone) {
        try {
            backend_.save_microphone(base_dir_, mic.id);
        } catch (...) {
            const std::exception_ptr e = std::current_exception();
            log("HIBA mikrofon mentese: " + describe_error(e));
            if (NOTIFY_ON_ERROR) _notify("Voxmere hiba", error_message(e));
        }
    }
    _list_microphones();
}

void TrayApp::_select_start_microphone(Recorder& r) {
    const std::string saved =
        backend_.saved_microphone ? backend_.saved_microphone(base_dir_) : std::string();
    if (!backend_.list_microphones) return;
    const std::vector<Microphone> list = _list_microphones(true);
    std::string use = saved;
    if (!saved.empty() && !find_microphone(list, saved)) {
        // A headset left at home must not keep the user from dictating.
        const std::optional<Microphone> fallback = find_microphone(list, "");
        const std::string name =
            fallback ? fallback->name : std::string("a rendszer alapertelmezett eszkoze");
        log("Mikrofon: a mentett \"" + saved + "\" nem talalhato, helyette: " + name);
        if (NOTIFY_ON_ERROR)
            _notify("Voxmere",
                    "A mentett mikrofon (" + saved + ") nem talalhato, helyette: " + name +
                        (fallback ? std::string(DEFAULT_MICROPHONE_MARK) : std::string()));
        use.clear();
    }
    r.use_device(use);
    microphone.store(use);
}

void TrayApp::_log_microphone_in_use() {
    if (!backend_.list_microphones) return;
    const std::string in_use = microphone.load();
    const std::optional<Microphone> m = find_microphone(microphones.load(), in_use);
    if (m)
        log("Mikrofon: " + m->name + (m->is_default ? std::string(DEFAULT_MICROPHONE_MARK) : ""));
    else
        log("Mikrofon: " +
            (in_use.empty() ? std::string("a rendszer alapertelmezett eszkoze") : in_use));
}

}  // namespace voxmere::tray
