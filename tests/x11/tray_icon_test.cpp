// The GTK tray facility in an XEmbed tray (trayer) on the test's own X server, with no session
// bus, so that there is no StatusNotifier host and no notification service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "voxmere/errors.hpp"
#include "voxmere/tray_icon.hpp"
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
    const auto deadline = std::chrono::steady_clock::now() + 5s;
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

}  // namespace

// One run of the icon: it appears in the tray once made visible, shows its title, builds its
// menu texts afresh at every popup, survives a menu action that throws, refuses a notification
// when no notification service exists (a throw, not a crash), and stop() from another thread
// ends the loop. Calls made after that fail instead of waiting forever.
TEST(X11TrayIcon, RunsInAnXEmbedTrayAndTakesCallsFromOtherThreads) {
    voxmere::testing::Xvfb server;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/voxmere-test-bus", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    const pid_t tray = fork();
    if (tray == 0) {
        execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
               "--height", "32", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(eventually([] { return !run_command("xdotool search --classname trayer").empty(); }));

    std::atomic<int> texts{0}, actions{0};
    std::vector<vt::MenuItem> menu;
    vt::MenuItem state;
    state.computed_text = [&](const vt::MenuItem&) { return "Allapot: " + std::to_string(++texts); };
    state.enabled = false;
    menu.push_back(state);
    menu.push_back(vt::MenuItem::make_separator());
    vt::MenuItem failing;
    failing.text = "Hibas";
    failing.action = [&](vt::TrayIcon&, const vt::MenuItem&) {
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
        title = run_command("xdotool getwindowname " + window);
        try {
            i.notify("Voxmere", "Ez egy tray ertesites teszt.");
        } catch (const voxmere::Error& e) {
            notify_error = e.kind();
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
