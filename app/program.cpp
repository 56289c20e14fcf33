// Program start up to the tray loop.
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/voxmere_tray.hpp"

namespace voxmere::tray {

std::unique_ptr<TrayApp> _start_program(Backend backend, const app_paths::Environment& env) {
    app_paths::BASE_DIR = app_paths::get_base_dir(env);
    app_paths::ensure_runtime_files(app_paths::BASE_DIR, env);
    set_log_file(app_paths::BASE_DIR / std::string(LOG_FILE_NAME));
    _draw_state_images();
    log("voxmere_tray start");
    return std::make_unique<TrayApp>(std::move(backend), app_paths::BASE_DIR);
}

}  // namespace voxmere::tray
