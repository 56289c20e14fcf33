// The tray facility: one notification-area icon with an image, a title (tooltip), a popup menu
// and balloon notifications. One implementation per OS (tray_icon_win32.cpp, tray_icon_gtk.cpp);
// the controller and its tests only see this interface.
//
// Usage (main thread):
//   auto icon = create_tray_icon("Voxmere", ICON_INIT, "Voxmere", std::move(menu));
//   icon->run([](TrayIcon& i) { i.set_visible(true); });   // blocks until stop()
//
// Threads: the icon is created and run() is called on the same thread (the main thread); the
// loop delivers menu actions and computed menu texts on that thread. set_visible, set_image,
// set_title, update_menu, notify and stop may be called from any thread while the loop runs.
// On the loop's thread they are carried out at once. From other threads:
//   - set_visible, set_image, set_title and update_menu are queued for the loop and return
//     without waiting for it, so a menu action on the loop may wait for a thread that is
//     making them (quit joining the keyboard hook's thread). They are carried out in the order
//     they were made, none is dropped while the icon exists, and each is done before any later
//     notify from any thread. A failure on the loop is not reported back (the next update
//     tries again); a bad image or a call after stop() throws at once.
//   - notify waits for the loop, so that a refusal reaches the caller. It never waits for the
//     user; on Windows it gives up with an error after 5 s when the loop is busy. Do not call
//     it from a thread that a menu action may be waiting for.
//   - stop may wait for the loop to take it, never for the user.
// Failures thrown to the caller are OsError or Error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxmere::tray {

// The smallest size that a drawing (Image::draw_at) is asked for.
inline constexpr int MIN_DRAWN_ICON_SIZE = 16;

// A straight-alpha RGBA image, rows top-down, 4 bytes per pixel.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    // The same picture drawn afresh at size x size pixels (size >= MIN_DRAWN_ICON_SIZE), for an
    // image that has a drawing of its own (the state images do). A facility that shows it at
    // another size than its own uses this rather than scaling the pixels; empty: scale them.
    std::function<Image(int size)> draw_at;

    Image() = default;
    Image(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}
    std::array<std::uint8_t, 4> at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
    void set(int x, int y, std::array<std::uint8_t, 4> px) {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        for (int k = 0; k < 4; ++k) rgba[i + k] = px[k];
    }
    // Equal pixels; the drawing is not compared.
    bool operator==(const Image& o) const {
        return width == o.width && height == o.height && rgba == o.rgba;
    }
};

// The image at size x size pixels: itself when it has that size, else its drawing at that size,
// else its pixels scaled (each target pixel the average of the source area it covers).
Image image_at_size(const Image& image, int size);

class TrayIcon;
struct MenuItem;

// Menu callbacks receive the icon and the entry; an exception escaping them is swallowed by the
// facility (it never ends the loop).
using MenuText = std::function<std::string(const MenuItem&)>;
using MenuAction = std::function<void(TrayIcon&, const MenuItem&)>;

struct MenuItem {
    std::string text;        // fixed text, used when computed_text is empty
    MenuText computed_text;  // evaluated whenever the menu is built (each popup, each refresh)
    MenuAction action;       // empty: choosing the entry does nothing
    bool enabled = true;     // false: shown disabled
    bool separator = false;
    // When set, decides instead of `enabled`, evaluated like computed_text; a throw disables.
    std::function<bool(const MenuItem&)> computed_enabled;
    // When set, the entry is a check box showing this, evaluated like computed_text; a throw
    // shows it unchecked. Choosing it runs action, which changes what this returns.
    std::function<bool(const MenuItem&)> computed_checked;
    // When set, the entry opens a submenu of these entries (no further submenus in them),
    // evaluated like computed_text; a throw shows it empty. The entry's own action is not used.
    std::function<std::vector<MenuItem>(const MenuItem&)> computed_submenu;

    static MenuItem make_separator() {
        MenuItem m;
        m.separator = true;
        return m;
    }
    bool is_enabled() const {
        if (!computed_enabled) return enabled;
        try {
            return computed_enabled(*this);
        } catch (...) {
            return false;
        }
    }
    bool is_checkable() const { return static_cast<bool>(computed_checked); }
    bool is_checked() const {
        if (!computed_checked) return false;
        try {
            return computed_checked(*this);
        } catch (...) {
            return false;
        }
    }
    bool has_submenu() const { return static_cast<bool>(computed_submenu); }
    std::vector<MenuItem> submenu() const {
        if (!computed_submenu) return {};
        try {
            return computed_submenu(*this);
        } catch (...) {
            return {};
        }
    }
    // The text to show now. A computed text that throws shows as an empty entry.
    std::string label() const {
        if (!computed_text) return text;
        try {
            return computed_text(*this);
        } catch (...) {
            return {};
        }
    }
};

// What the system tells the tray window about the session, as far as it matters to a
// system-wide keyboard hook: after either, the system may have dropped it without a word.
enum class SessionEvent { resumed, unlocked };

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;

    // Calls handler on the tray loop's thread each time the system has resumed from sleep or the
    // user has unlocked the session; a failure escaping it is swallowed. Set it before run().
    // A system that tells nothing of the kind never calls it.
    virtual void on_session_event(std::function<void(SessionEvent)> handler) { (void)handler; }

    // Blocks the calling thread in the tray loop until stop(). Once the icon exists, calls
    // setup(*this) once on a new thread of its own (not joined).
    virtual void run(std::function<void(TrayIcon&)> setup) = 0;
    virtual void set_visible(bool visible) = 0;
    virtual void set_image(const Image& image) = 0;
    // The tooltip; the facility may cut it to what the system can show.
    virtual void set_title(const std::string& title) = 0;
    // Evaluates the menu texts again.
    virtual void update_menu() = 0;
    // Shows a balloon notification; throws when the system refuses it.
    virtual void notify(const std::string& title, const std::string& message) = 0;
    // Removes the icon and makes run() return. Callable from any thread, also from a menu action.
    virtual void stop() = 0;
};

using TrayFactory = std::function<std::unique_ptr<TrayIcon>(
    std::string name, Image image, std::string title, std::vector<MenuItem> menu)>;

// The system's tray icon (Shell_NotifyIconW on Windows, GTK/AppIndicator on Linux). The icon is
// hidden until set_visible(true).
std::unique_ptr<TrayIcon> create_tray_icon(std::string name, Image image, std::string title,
                                           std::vector<MenuItem> menu);

}  // namespace voxmere::tray
