// A failed start on Linux: standard error, and a desktop notification for the user who started
// Voxmere from a menu or at login and has no terminal to read.
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "voxmere/desktop_shell.hpp"

namespace voxmere::tray {

namespace {

// Without a session bus, GLib would try to start one through X11 autolaunch; a failed start
// must not wait for that.
bool has_session_bus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void notify_user(const std::string& message) {
    if (!has_session_bus()) return;
    if (!notify_is_initted() && !notify_init("Voxmere")) return;
    // The body may be read as markup by the notification service.
    std::unique_ptr<gchar, decltype(&g_free)> body(
        g_markup_escape_text(message.c_str(), static_cast<gssize>(message.size())), g_free);
    NotifyNotification* n = notify_notification_new("Voxmere hiba", body.get(), "dialog-error");
    notify_notification_set_urgency(n, NOTIFY_URGENCY_CRITICAL);
    GError* err = nullptr;
    if (!notify_notification_show(n, &err) && err != nullptr) g_error_free(err);
    g_object_unref(n);
}

}  // namespace

void show_startup_error(const std::string& message) noexcept {
    std::fprintf(stderr, "Voxmere: %s\n", message.c_str());
    std::fflush(stderr);
    try {
        notify_user(message);
    } catch (...) {
        // Standard error has it already.
    }
}

}  // namespace voxmere::tray
