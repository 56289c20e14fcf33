// Opening a folder or a file on a Linux desktop: the default application for its file URI,
// through GIO, as the file manager's double click would do. The path never passes a shell.
#include <gio/gio.h>

#include <memory>

#include "voxmere/desktop_shell.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::tray {

const std::string_view USER_README = "README.md";

void open_path(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) throw OsError(ec.value(), "cannot resolve " + path.string());
    GError* err = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> uri(
        g_filename_to_uri(absolute.c_str(), nullptr, &err), g_free);
    if (!uri) {
        const std::string msg = err ? err->message : "not a valid file name";
        if (err) g_error_free(err);
        throw Error(ErrorKind::shell, "cannot open " + absolute.string() + ": " + msg);
    }
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &err)) {
        const std::string msg = err ? err->message : "no application opens it";
        if (err) g_error_free(err);
        throw Error(ErrorKind::shell, "cannot open " + absolute.string() + ": " + msg);
    }
}

}  // namespace voxmere::tray
