// Program start up to the tray loop.
#include "tray_internal.hpp"
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/voxmere_tray.hpp"

namespace voxmere::tray {

std::unique_ptr<TrayApp> _start_program(Backend backend, const app_paths::Environment& env,
                                        const std::function<bool()>& claim_instance) {
    app_paths::BASE_DIR = app_paths::get_base_dir(env);
    app_paths::ensure_runtime_files(app_paths::BASE_DIR, env);
    set_log_file(app_paths::BASE_DIR / std::string(LOG_FILE_NAME));
    _draw_state_images();
    if (claim_instance && !claim_instance()) {
        _announce_already_running(backend);
        return nullptr;
    }
    log("voxmere_tray start");
    return std::make_unique<TrayApp>(std::move(backend), app_paths::BASE_DIR);
}

void _announce_already_running(const Backend& backend) {
    log(ALREADY_RUNNING_MESSAGE);
    // A notification belongs to a tray icon on Windows, so one is shown for a moment, without a
    // menu; it stays long enough for the balloon to be read.
    std::unique_ptr<TrayIcon> icon =
        backend.make_tray("Voxmere", ICON_INIT, "Voxmere", std::vector<MenuItem>{});
    icon->run([&backend](TrayIcon& i) {
        try {
            i.set_visible(true);
            i.notify("Voxmere", std::string(ALREADY_RUNNING_MESSAGE));
            log("notify: Voxmere | " + std::string(ALREADY_RUNNING_MESSAGE));
        } catch (...) {
            log("notify hiba: " + describe_error(std::current_exception()));
        }
        backend.sleep(ALREADY_RUNNING_SHOW_S);
        i.stop();
    });
}

}  // namespace voxmere::tray
