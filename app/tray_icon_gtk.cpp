// The Linux tray facility: GTK 3, with an Ayatana AppIndicator where the desktop runs a
// StatusNotifier host, and an XEmbed status icon (GtkStatusIcon) in any system tray otherwise.
// Notifications go through libnotify.
//
// GTK is used only on the thread that created the icon (the main thread, which runs the loop);
// calls from other threads are queued for it (an idle callback drains the queue) and the ones
// that wait do so until it has carried them out. An exception never crosses a GTK callback:
// menu actions are caught here.
#include "tray_icon_gtk.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "tray_setup_thread.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/task_queue.hpp"
#include "voxmere/tray_icon.hpp"

namespace voxmere::tray {
namespace {

struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The session bus when a StatusNotifier watcher owns its name on it, so that an AppIndicator
// will be shown; null without one, where the XEmbed tray is the only place an icon can appear.
// The caller keeps the connection for as long as the indicator lives: an AppIndicator looks up
// its own connection and the watcher at the same time, and when the watcher's answer comes
// first it never registers at all. With the bus connection already made, its own look-up is
// answered at once and always comes first.
GDBusConnection* session_bus_with_status_notifier_host() {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    GErrorPtr err(raw);
    if (!bus) return nullptr;
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
    GErrorPtr call_err(raw);
    bool present = false;
    if (reply) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned;
        g_variant_unref(reply);
    }
    if (!present) {
        g_object_unref(bus);
        return nullptr;
    }
    return bus;
}

GdkPixbuf* pixbuf_from(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != std::size_t(image.width) * image.height * 4)
        throw Error(ErrorKind::tray, "the icon image is not a complete RGBA image");
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
    if (!pb) throw Error(ErrorKind::tray, "cannot allocate the icon image");
    const int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* pixels = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.rgba.data() + std::size_t(y) * image.width * 4, image.width * 4,
                    pixels + std::size_t(y) * stride);
    return pb;
}

class GtkTrayIcon final : public TrayIcon {
  public:
    GtkTrayIcon(std::string name, Image image, std::string title, std::vector<MenuItem> menu)
        : name_(std::move(name)),
          title_(std::move(title)),
          items_(std::move(menu)),
          gtk_thread_(std::this_thread::get_id()),
          // One idle callback drains everything queued until then; g_idle_add may be called
          // from any thread.
          queue_([this] {
              g_idle_add(&GtkTrayIcon::on_queue_idle, &queue_);
              return true;
          }) {
        if (!gtk_init_check(nullptr, nullptr))
            throw Error(ErrorKind::tray,
                        "cannot open the X display (is DISPLAY set?), so there is "
                        "no tray to show the icon in");
        if (!notify_is_initted()) notify_init(name_.c_str());
        build_menu();
        pixbuf_ = pixbuf_from(image);
        if ((session_bus_ = session_bus_with_status_notifier_host()) != nullptr) {
            create_indicator();
        } else {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf_);
            gtk_status_icon_set_name(status_icon_, name_.c_str());
            gtk_status_icon_set_title(status_icon_, title_.c_str());
            gtk_status_icon_set_tooltip_text(status_icon_, title_.c_str());
            gtk_status_icon_set_visible(status_icon_, FALSE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
            g_signal_connect(status_icon_, "activate", G_CALLBACK(on_activate), this);
        }
    }

    ~GtkTrayIcon() override {
        // Destroyed on the GTK thread after the loop has ended (or when construction failed).
        if (indicator_check_) g_source_remove(indicator_check_);
        // A drain still waiting would find the queue gone if the loop ran again.
        while (g_source_remove_by_user_data(&queue_)) {
        }
        if (status_icon_) g_object_unref(status_icon_);
        if (indicator_) g_object_unref(indicator_);
        if (session_bus_) g_object_unref(session_bus_);
        if (menu_) gtk_widget_destroy(menu_);
        if (pixbuf_) g_object_unref(pixbuf_);
        std::error_code ec;
        if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
    }

    void run(std::function<void(TrayIcon&)> setup) override {
        running_ = true;
        // Started from the loop, so that the set-up finds it running. No thread could be
        // started: the icon stays as it is.
        queue_.post([this, setup = std::move(setup)] { start_setup_thread(*this, setup); });
        gtk_main();
        running_ = false;
    }

    // The display updates are handed to the GTK thread without waiting for it: the keyboard
    // hook's thread reports states (and so sets the image) while quitting on the GTK thread
    // waits for that hook's callback to return, and waiting here would deadlock the two. They
    // are carried out in the order they were made, before any later call that waits.
    void set_visible(bool visible) override {
        post([this, visible] {
            indicator_active_ = visible;
            if (indicator_) {
                app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE
                                                             : APP_INDICATOR_STATUS_PASSIVE);
            } else {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gtk_status_icon_set_visible(status_icon_, visible);
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
        });
    }

    void set_image(const Image& image) override {
        auto pb = std::shared_ptr<GdkPixbuf>(pixbuf_from(image), g_object_unref);
        post([this, pb] {
            if (pixbuf_) g_object_unref(pixbuf_);
            pixbuf_ = GDK_PIXBUF(g_object_ref(pb.get()));
            if (indicator_) {
                show_indicator_image();
            } else {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf_);
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
        });
    }

    void set_title(const std::string& title) override {
        post([this, title] {
            title_ = title;
            if (indicator_) {
                app_indicator_set_title(indicator_, title_.c_str());
            } else {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gtk_status_icon_set_tooltip_text(status_icon_, title_.c_str());
                gtk_status_icon_set_title(status_icon_, title_.c_str());
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
        });
    }

    void update_menu() override {
        post([this] { refresh_labels(); });
    }

    void notify(const std::string& title, const std::string& message) override {
        // libnotify talks to the notification service over D-Bus; keep it on the GTK thread,
        // which owns the library's state. A missing service is a refusal like any other.
        std::string failure;
        invoke([&] {
            NotifyNotification* n =
                notify_notification_new(title.c_str(), message.c_str(), nullptr);
            if (pixbuf_) notify_notification_set_image_from_pixbuf(n, pixbuf_);
            GError* raw = nullptr;
            if (!notify_notification_show(n, &raw))
                failure = raw ? raw->message : "the notification service refused it";
            if (raw) g_error_free(raw);
            g_object_unref(n);
        });
        if (!failure.empty()) throw Error(ErrorKind::notify, failure);
    }

    void stop() override {
        invoke([&] {
            indicator_active_ = false;
            if (indicator_check_) {
                g_source_remove(indicator_check_);
                indicator_check_ = 0;
            }
            if (indicator_) {
                app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            } else {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gtk_status_icon_set_visible(status_icon_, FALSE);
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
            if (menu_) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

  private:
    // Runs fn on the GTK thread: at once when called there, else queued for the loop. A failure
    // on the loop is not reported back.
    void post(std::function<void()> fn) {
        if (std::this_thread::get_id() == gtk_thread_) {
            fn();
            return;
        }
        if (!running_) throw Error(ErrorKind::tray, "the tray loop is not running");
        queue_.post(std::move(fn));
    }

    // Runs fn on the GTK thread and waits for it. While the loop does not run (before run(),
    // after stop()) only the GTK thread may touch the icon; other threads get an error.
    void invoke(const std::function<void()>& fn) {
        if (std::this_thread::get_id() == gtk_thread_) {
            fn();
            return;
        }
        if (!running_) throw Error(ErrorKind::tray, "the tray loop is not running");
        // The loop may end before it gets to the call (quit from the menu); do not wait forever.
        if (queue_.call([&fn] { fn(); }, std::chrono::steady_clock::time_point::max(),
                        [this] { return !running_; }) != TaskQueue::CallResult::done)
            throw Error(ErrorKind::tray, "the tray loop ended before the call was made");
    }

    static gboolean on_queue_idle(gpointer queue) {
        static_cast<TaskQueue*>(queue)->run_pending();
        return G_SOURCE_REMOVE;
    }

  public:
    // For the tests, on the GTK thread: what the widgets show, and a click on an entry.
    std::vector<std::string> shown_menu() const {
        std::vector<std::string> out;
        describe(menu_, "", out);
        return out;
    }
    void click(const std::vector<std::string>& path) {
        GtkWidget* menu = menu_;
        GtkWidget* found = nullptr;
        for (const std::string& label : path) {
            found = nullptr;
            GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
            for (GList* c = children; c != nullptr; c = c->next) {
                auto* w = GTK_WIDGET(c->data);
                const char* text = GTK_IS_SEPARATOR_MENU_ITEM(w)
                                       ? nullptr
                                       : gtk_menu_item_get_label(GTK_MENU_ITEM(w));
                if (text != nullptr && label == text) found = w;
            }
            g_list_free(children);
            if (found == nullptr) throw Error(ErrorKind::tray, "no menu entry " + label);
            if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(found))) menu = sub;
        }
        if (found == nullptr || !gtk_widget_get_sensitive(found))
            throw Error(ErrorKind::tray, "the entry cannot be chosen");
        gtk_menu_item_activate(GTK_MENU_ITEM(found));
    }

  private:
    static void describe(GtkWidget* menu, const std::string& indent,
                         std::vector<std::string>& out) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* c = children; c != nullptr; c = c->next) {
            auto* w = GTK_WIDGET(c->data);
            if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
                out.push_back(indent + "---");
                continue;
            }
            std::string line = indent + gtk_menu_item_get_label(GTK_MENU_ITEM(w));
            if (!gtk_widget_get_sensitive(w)) line += " (disabled)";
            if (GTK_IS_CHECK_MENU_ITEM(w))
                line += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) ? " [x]" : " [ ]";
            out.push_back(line);
            if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
                describe(sub, indent + "  ", out);
        }
        g_list_free(children);
    }

    GtkWidget* make_entry(const MenuItem& item, std::size_t index, std::size_t child) {
        GtkWidget* w = item.separator ? gtk_separator_menu_item_new()
                       : item.is_checkable()
                           ? gtk_check_menu_item_new_with_label(item.label().c_str())
                           : gtk_menu_item_new_with_label(item.label().c_str());
        if (item.separator) return w;
        if (item.is_checkable())
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.is_checked());
        gtk_widget_set_sensitive(w, item.is_enabled());
        g_object_set_data(G_OBJECT(w), "voxmere-index", GSIZE_TO_POINTER(index));
        // 0: a top entry; j + 1: entry j of its submenu.
        g_object_set_data(G_OBJECT(w), "voxmere-child", GSIZE_TO_POINTER(child));
        g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), this);
        return w;
    }

    static bool same_kinds(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t j = 0; j < a.size(); ++j)
            if (a[j].separator != b[j].separator || a[j].is_checkable() != b[j].is_checkable())
                return false;
        return true;
    }

    // What a submenu shows, to tell whether it must be built again.
    static std::string signature(const std::vector<MenuItem>& entries) {
        std::string out;
        for (const MenuItem& e : entries)
            out += e.separator ? std::string("-\n")
                               : e.label() + (e.is_enabled() ? "|1" : "|0") +
                                     (e.is_checkable() ? (e.is_checked() ? "x" : "o") : "") + "\n";
        return out;
    }

    // Builds the submenu of entry i afresh when what it shows has changed. An empty one leaves
    // the entry greyed out, since it would open as nothing.
    void refresh_submenu(std::size_t i) {
        std::vector<MenuItem> entries = items_[i].submenu();
        std::string shown = signature(entries);
        if (sub_widgets_[i] != nullptr && shown == sub_signatures_[i]) {
            sub_items_[i] = std::move(entries);  // the same texts; the actions may be newer
            return;
        }
        // The same kinds of entries: their widgets are updated in place. A submenu replaced
        // after it was shown can leave the next popup without its grab, so it is replaced only
        // when entries come or go.
        if (sub_widgets_[i] != nullptr && same_kinds(entries, sub_items_[i])) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(sub_widgets_[i]));
            std::size_t j = 0;
            for (GList* c = children; c != nullptr; c = c->next, ++j) {
                const MenuItem& e = entries[j];
                if (e.separator) continue;
                auto* w = GTK_WIDGET(c->data);
                gtk_menu_item_set_label(GTK_MENU_ITEM(w), e.label().c_str());
                gtk_widget_set_sensitive(w, e.is_enabled());
                if (e.is_checkable()) set_checked(w, e.is_checked());
            }
            g_list_free(children);
            sub_items_[i] = std::move(entries);
            sub_signatures_[i] = std::move(shown);
            return;
        }
        GtkWidget* sub = gtk_menu_new();
        for (std::size_t j = 0; j < entries.size(); ++j)
            gtk_menu_shell_append(GTK_MENU_SHELL(sub), make_entry(entries[j], i, j + 1));
        gtk_widget_show_all(sub);
        // The menu item owns its submenu; the previous one is destroyed with the change.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widgets_[i]), sub);
        sub_widgets_[i] = sub;
        sub_items_[i] = std::move(entries);
        sub_signatures_[i] = std::move(shown);
        gtk_widget_set_sensitive(widgets_[i], items_[i].is_enabled() && !sub_items_[i].empty());
    }

    void build_menu() {
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        sub_items_.resize(items_.size());
        sub_widgets_.resize(items_.size());
        sub_signatures_.resize(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) {
            GtkWidget* w = make_entry(items_[i], i, 0);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
            widgets_.push_back(w);
            if (items_[i].has_submenu()) refresh_submenu(i);
        }
        gtk_widget_show_all(menu_);
    }

    void refresh_labels() {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].separator) continue;
            if (items_[i].computed_text)
                gtk_menu_item_set_label(GTK_MENU_ITEM(widgets_[i]), items_[i].label().c_str());
            if (items_[i].computed_enabled)
                gtk_widget_set_sensitive(widgets_[i], items_[i].is_enabled());
            if (items_[i].is_checkable()) set_checked(widgets_[i], items_[i].is_checked());
            if (items_[i].has_submenu()) {
                refresh_submenu(i);
                gtk_widget_set_sensitive(widgets_[i],
                                         items_[i].is_enabled() && !sub_items_[i].empty());
            }
        }
    }

    // Setting a check box activates it; that activation is ours, not the user's.
    void set_checked(GtkWidget* widget, bool checked) {
        auto* box = GTK_CHECK_MENU_ITEM(widget);
        if (gtk_check_menu_item_get_active(box) == checked) return;
        setting_check_ = true;
        gtk_check_menu_item_set_active(box, checked);
        setting_check_ = false;
    }

    void create_indicator() {
        const char* runtime = g_get_user_runtime_dir();
        icon_dir_ = std::filesystem::path(runtime && *runtime ? runtime : g_get_tmp_dir()) /
                    ("voxmere-icons-" + std::to_string(getpid()));
        std::filesystem::create_directories(icon_dir_);
        make_indicator();
        indicator_check_ = g_timeout_add(INDICATOR_CHECK_MS, on_indicator_check, this);
    }

    void make_indicator() {
        // A remade indicator needs an id of its own: the one it replaces keeps its objects on
        // the bus until the library lets go of them.
        const std::string id =
            indicator_remakes_ == 0 ? name_ : name_ + "_" + std::to_string(indicator_remakes_);
        indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
        app_indicator_set_title(indicator_, title_.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, indicator_active_ ? APP_INDICATOR_STATUS_ACTIVE
                                                               : APP_INDICATOR_STATUS_PASSIVE);
        show_indicator_image();
    }

    // An AppIndicator looks up its bus connection and the watcher at the same time; when the
    // watcher's answer comes first it never registers, and the icon never appears. One that is
    // still not connected to the watcher a while after its creation is made anew.
    static constexpr guint INDICATOR_CHECK_MS = 3000;
    static constexpr int INDICATOR_REMAKES = 5;
    static gboolean on_indicator_check(gpointer self_ptr) {
        auto* self = static_cast<GtkTrayIcon*>(self_ptr);
        gboolean connected = FALSE;
        if (self->indicator_) g_object_get(self->indicator_, "connected", &connected, nullptr);
        if (!self->indicator_ || connected || self->indicator_remakes_ >= INDICATOR_REMAKES) {
            self->indicator_check_ = 0;
            return G_SOURCE_REMOVE;
        }
        ++self->indicator_remakes_;
        g_object_unref(self->indicator_);
        self->indicator_ = nullptr;
        try {
            self->make_indicator();
        } catch (...) {
            // The image could not be written; the next check tries again.
        }
        return G_SOURCE_CONTINUE;
    }

    // An indicator takes its image from a file; each image gets a new name, since hosts cache
    // icons by name.
    void show_indicator_image() {
        const std::string stem = "voxmere-" + std::to_string(++image_serial_);
        const auto file = icon_dir_ / (stem + ".png");
        GError* raw = nullptr;
        if (!gdk_pixbuf_save(pixbuf_, file.c_str(), "png", &raw, nullptr)) {
            GErrorPtr err(raw);
            throw Error(ErrorKind::tray,
                        std::string("cannot write the icon image: ") + (raw ? raw->message : ""));
        }
        app_indicator_set_icon_full(indicator_, stem.c_str(), title_.c_str());
        std::error_code ec;
        if (!previous_image_.empty()) std::filesystem::remove(previous_image_, ec);
        previous_image_ = file;
    }

    void popup(guint button, guint32 time) {
        refresh_labels();
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu,
                       status_icon_, button, time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    static void on_popup_menu(GtkStatusIcon*, guint button, guint32 time, gpointer self) {
        static_cast<GtkTrayIcon*>(self)->popup(button, time);
    }
    static void on_activate(GtkStatusIcon*, gpointer self) {
        static_cast<GtkTrayIcon*>(self)->popup(0, gtk_get_current_event_time());
    }
    static void on_item_activate(GtkMenuItem* w, gpointer self_ptr) {
        auto* self = static_cast<GtkTrayIcon*>(self_ptr);
        const auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(w), "voxmere-index"));
        const auto child = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(w), "voxmere-child"));
        if (self->setting_check_) return;
        if (child == 0 && self->items_[i].has_submenu()) return;  // it only opens the submenu
        if (child > 0 && child > self->sub_items_[i].size()) return;
        // A copy: the action may build the submenu again, and its entries with it.
        const MenuItem item = child == 0 ? self->items_[i] : self->sub_items_[i][child - 1];
        // GTK has ticked or unticked the box already; the entry's own state decides what it
        // shows once the action has run.
        if (item.is_checkable()) self->set_checked(GTK_WIDGET(w), item.is_checked());
        if (!item.action) return;
        try {
            item.action(*self, item);
        } catch (...) {
            // A failing menu action must not unwind through GTK; the loop goes on.
        }
    }

    std::string name_;
    std::string title_;
    std::vector<MenuItem> items_;
    std::vector<GtkWidget*> widgets_;
    // For each entry with a submenu: its entries as shown, its menu and what it shows.
    std::vector<std::vector<MenuItem>> sub_items_;
    std::vector<GtkWidget*> sub_widgets_;
    std::vector<std::string> sub_signatures_;
    bool setting_check_ = false;  // set_checked runs (on the GTK thread)
    std::thread::id gtk_thread_;
    std::atomic<bool> running_{false};
    // Calls from other threads, waiting for the loop.
    TaskQueue queue_;
    GtkWidget* menu_ = nullptr;
    GdkPixbuf* pixbuf_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    GDBusConnection* session_bus_ = nullptr;  // held while the indicator lives
    bool indicator_active_ = false;
    guint indicator_check_ = 0;
    int indicator_remakes_ = 0;
    std::filesystem::path icon_dir_;
    std::filesystem::path previous_image_;
    unsigned image_serial_ = 0;
};

}  // namespace

namespace gtk {

std::vector<std::string> shown_menu(TrayIcon& icon) {
    return dynamic_cast<GtkTrayIcon&>(icon).shown_menu();
}

void click(TrayIcon& icon, const std::vector<std::string>& path) {
    dynamic_cast<GtkTrayIcon&>(icon).click(path);
}

}  // namespace gtk

std::unique_ptr<TrayIcon> create_tray_icon(std::string name, Image image, std::string title,
                                           std::vector<MenuItem> menu) {
    return std::make_unique<GtkTrayIcon>(std::move(name), std::move(image), std::move(title),
                                         std::move(menu));
}

}  // namespace voxmere::tray
