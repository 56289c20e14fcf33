// The GTK tray facility on the test's own X server: in an XEmbed tray (trayer) with no session
// bus, so that there is no StatusNotifier host and no notification service; and as an
// AppIndicator on a session bus with a stand-in StatusNotifier watcher.
#include "voxmere/tray_icon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "x11_test_support.hpp"

namespace vt = voxmere::tray;
using namespace std::chrono_literals;

namespace {

std::string run_command(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The window of the embedded icon (its class is the icon's name), or "" when there is none.
std::string icon_window(const std::string& name) {
    return run_command("xdotool search --onlyvisible --class " + name + " 2>/dev/null | head -n 1");
}

bool eventually(const std::function<bool()>& f) {
    // Generous: GTK and D-Bus start slowly on a loaded machine under the sanitizers.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

vt::Image solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    vt::Image img(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) img.set(x, y, {r, g, b, 255});
    return img;
}

// Starts a program with its standard output on a pipe and waits for its "ready" line.
pid_t start_ready(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    return line.rfind("ready", 0) == 0 || line.rfind("unix:", 0) == 0 ? pid : -1;
}

}  // namespace

// One run of the icon: it appears in the tray once made visible, shows its title, builds its
// menu texts afresh at every popup, survives a menu action that throws (and that waits for
// another thread's display update), refuses a notification when no notification service
// exists (a throw, not a crash), and stop() from another thread ends the loop. Calls made
// after that fail instead of waiting forever.
TEST(X11TrayIcon, RunsInAnXEmbedTrayAndTakesCallsFromOtherThreads) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/voxmere-test-bus", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // On a loaded machine the tray host now and then fails to connect to the new X server and
    // exits at once; it is started again then.
    pid_t tray = -1;
    bool tray_up = false;
    for (int attempt = 0; attempt < 3 && !tray_up; ++attempt) {
        tray = fork();
        if (tray == 0) {
            execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype",
                   "request", "--height", "32", static_cast<char*>(nullptr));
            _exit(127);
        }
        bool exited = false;
        tray_up = eventually([&] {
                      if (waitpid(tray, nullptr, WNOHANG) == tray) exited = true;
                      return exited || !run_command("xdotool search --classname trayer").empty();
                  }) &&
                  !exited;
    }
    ASSERT_TRUE(tray_up) << "the tray host did not start";

    std::atomic<int> texts{0}, actions{0};
    std::vector<vt::MenuItem> menu;
    vt::MenuItem state;
    state.computed_text = [&](const vt::MenuItem&) {
        return "Allapot: " + std::to_string(++texts);
    };
    state.enabled = false;
    menu.push_back(state);
    menu.push_back(vt::MenuItem::make_separator());
    vt::MenuItem failing;
    failing.text = "Hibas";
    failing.action = [&](vt::TrayIcon& i, const vt::MenuItem&) {
        // As quitting waits for the keyboard hook's callback, which may be updating the icon:
        // the loop's thread waits for another thread's display update without a deadlock.
        std::thread hook_thread([&] { i.set_image(solid(0xc6, 0x28, 0x28)); });
        hook_thread.join();
        ++actions;
        throw std::runtime_error("menu action failed");
    };
    menu.push_back(failing);

    auto icon = vt::create_tray_icon("VoxmereTrayTest", solid(0x15, 0x65, 0xc0), "Voxmere", menu);
    std::string window, title, notify_error;
    std::atomic<bool> setup_done{false};
    icon->run([&](vt::TrayIcon& i) {
        EXPECT_NE(std::this_thread::get_id(), std::thread::id());
        i.set_visible(true);
        i.set_image(solid(0x61, 0x61, 0x61));
        i.set_title("Voxmere - Keszenlet");
        eventually([&] { return !(window = icon_window("VoxmereTrayTest")).empty(); });
        eventually([&] {
            return (title = run_command("xdotool getwindowname " + window)) ==
                   "Voxmere - Keszenlet";
        });
        try {
            i.notify("Voxmere", "Ez egy tray ertesites teszt.");
        } catch (const voxmere::Error& e) {
            notify_error = e.kind_name();
        }
        // The menu: popped up by a right click, the failing entry chosen from the keyboard.
        const int before = texts;
        run_command("xdotool mousemove --window " + window + " 12 12 click 3");
        eventually([&] { return texts > before; });
        run_command("xdotool key Up Return");
        eventually([&] { return actions > 0; });
        i.update_menu();
        setup_done = true;
        i.stop();
    });
    EXPECT_TRUE(setup_done);
    EXPECT_FALSE(window.empty()) << "the icon never appeared in the tray";
    EXPECT_EQ(title, "Voxmere - Keszenlet");
    EXPECT_EQ(notify_error, "NotifyError");
    EXPECT_EQ(actions.load(), 1);
    EXPECT_GE(texts.load(), 2);  // built at creation and again for the popup

    std::thread late([&] { EXPECT_THROW(icon->set_title("late"), voxmere::Error); });
    late.join();
    icon.reset();
    kill(tray, SIGTERM);
    waitpid(tray, nullptr, 0);
}

// With a StatusNotifier host the icon is an AppIndicator: it registers with the watcher, and its
// status, title and image (a PNG file in its icon theme folder) follow the calls.
TEST(X11TrayIcon, BecomesAnIndicatorWhereAStatusNotifierHostExists) {
    voxmere::testing::TempDir tmp("vx-tray");
    // The bus prints its address on its first line, like the watcher's "ready".
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t bus = fork();
    if (bus == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ASSERT_FALSE(address.empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const std::string items = (tmp.path() / "items").string();
    const pid_t watcher = start_ready({VOXMERE_SYSTEM_PYTHON, VOXMERE_WATCHER_SCRIPT, items});
    ASSERT_GT(watcher, 0);

    vt::MenuItem quit;
    quit.text = "Kilepes";
    // A check box whose action flips what it shows: GTK's own tick must neither run the action
    // again nor stay when the state says otherwise.
    std::atomic<bool> on{true};
    std::atomic<int> toggles{0};
    vt::MenuItem login;
    login.text = "Inditas bejelentkezeskor";
    login.computed_checked = [&](const vt::MenuItem&) { return on.load(); };
    login.action = [&](vt::TrayIcon& i, const vt::MenuItem&) {
        ++toggles;
        on = !on;
        i.update_menu();
    };
    auto icon = vt::create_tray_icon("VoxmereIndicatorTest", solid(0x15, 0x65, 0xc0), "Voxmere",
                                     {login, quit});
    std::string item, status, title, icon_name, theme_path, layout_before, layout_after;
    icon->run([&](vt::TrayIcon& i) {
        i.set_visible(true);
        i.set_title("Voxmere - Felvetel");
        i.set_image(solid(0xc6, 0x28, 0x28));
        eventually([&] { return !(item = voxmere::testing::read_file(items)).empty(); });
        const auto space = item.find(' ');
        const std::string dest = item.substr(0, space);
        const std::string path = item.substr(space + 1, item.find('\n') - space - 1);
        auto prop = [&](const std::string& name) {
            return run_command("gdbus call --session --dest " + dest + " --object-path " + path +
                               " --method org.freedesktop.DBus.Properties.Get "
                               "org.kde.StatusNotifierItem " +
                               name);
        };
        eventually([&] { return (status = prop("Status")).find("Active") != std::string::npos; });
        title = prop("Title");
        icon_name = prop("IconName");
        theme_path = prop("IconThemePath");
        const std::string menu_path = prop("Menu");
        const auto q = menu_path.find('\'');
        const std::string menu_object = menu_path.substr(q + 1, menu_path.rfind('\'') - q - 1);
        auto layout = [&] {
            return run_command("gdbus call --session --dest " + dest + " --object-path " +
                               menu_object +
                               " --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
        };
        eventually([&] { return (layout_before = layout()).find("Inditas") != std::string::npos; });
        // The first entry's id: "(<(1, {'label': <'Inditas...".
        const auto id_at = layout_before.find("[<(");
        const std::string id =
            id_at == std::string::npos
                ? "1"
                : layout_before.substr(id_at + 3, layout_before.find(',', id_at) - id_at - 3);
        run_command("gdbus call --session --dest " + dest + " --object-path " + menu_object +
                    " --method com.canonical.dbusmenu.Event " + id + " clicked '<0>' 0");
        eventually([&] {
            return toggles.load() > 0 &&
                   (layout_after = layout()).find("'toggle-state': <0>") != std::string::npos;
        });
        std::this_thread::sleep_for(300ms);
        i.stop();
    });
    EXPECT_FALSE(item.empty()) << "the indicator never registered";
    EXPECT_EQ(status, "(<'Active'>,)");
    EXPECT_EQ(title, "(<'Voxmere - Felvetel'>,)");
    // "(<'voxmere-2'>,)" and "(<'/run/.../voxmere-icons-PID'>,)": the image is a PNG there.
    const auto unquote = [](const std::string& v) {
        const auto a = v.find('\'');
        return v.substr(a + 1, v.rfind('\'') - a - 1);
    };
    const std::string png = voxmere::testing::read_file(std::filesystem::path(unquote(theme_path)) /
                                                        (unquote(icon_name) + ".png"));
    EXPECT_EQ(png.substr(0, 4), "\x89PNG");
    EXPECT_NE(layout_before.find("'toggle-type': <'checkmark'>"), std::string::npos)
        << layout_before;
    EXPECT_NE(layout_before.find("'toggle-state': <1>"), std::string::npos) << layout_before;
    EXPECT_EQ(toggles.load(), 1);
    EXPECT_NE(layout_after.find("'toggle-state': <0>"), std::string::npos) << layout_after;
    icon.reset();
    kill(watcher, SIGTERM);
    kill(bus, SIGTERM);
    waitpid(watcher, nullptr, 0);
    waitpid(bus, nullptr, 0);
}
