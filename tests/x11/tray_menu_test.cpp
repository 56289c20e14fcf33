// The GTK tray facility's menu on the test's own X server: entries with a submenu show
// their entries with the check marks and greying their items ask for, a click runs the chosen
// entry's action, and a refresh builds a submenu again when what it lists has changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray_icon_gtk.hpp"
#include "voxmere/tray_icon.hpp"

using namespace voxmere::tray;
using Lines = std::vector<std::string>;

// Catches a submenu that is not shown, shows a stale list after a refresh, keeps GTK's own
// toggle instead of the entry's state, or runs the action of another entry.
TEST(GtkTrayIcon, SubmenuEntriesShowTheirStateAndRunTheirActions) {
    Lines devices = {"Beepitett (alapertelmezett)", "USB headset"};
    std::string in_use = devices[0];
    Lines chosen;
    int quit = 0;
    std::vector<MenuItem> menu(4);
    menu[0].text = "Diktalas: BE";
    menu[1].text = "Mikrofon";
    menu[1].computed_submenu = [&](const MenuItem&) {
        std::vector<MenuItem> entries;
        for (const std::string& d : devices) {
            MenuItem e;
            e.text = d;
            const bool checked = d == in_use;
            e.computed_checked = [checked](const MenuItem&) { return checked; };
            e.action = [&chosen, d](TrayIcon&, const MenuItem&) { chosen.push_back(d); };
            entries.push_back(std::move(e));
        }
        return entries;
    };
    menu[2] = MenuItem::make_separator();
    menu[3].text = "Kilepes";
    menu[3].action = [&](TrayIcon&, const MenuItem&) { ++quit; };
    auto icon = create_tray_icon("Voxmere", Image(16, 16), "Voxmere", std::move(menu));

    EXPECT_EQ(gtk::shown_menu(*icon),
              (Lines{"Diktalas: BE", "Mikrofon", "  Beepitett (alapertelmezett) [x]",
                     "  USB headset [ ]", "---", "Kilepes"}));

    gtk::click(*icon, {"Mikrofon", "USB headset"});
    EXPECT_EQ(chosen, Lines{"USB headset"});
    EXPECT_EQ(quit, 0);
    // Until the choice is made, the marks stay as the entries say.
    EXPECT_EQ(gtk::shown_menu(*icon)[3], "  USB headset [ ]");
    in_use = "USB headset";
    icon->update_menu();  // on the GTK thread: at once
    EXPECT_EQ(gtk::shown_menu(*icon),
              (Lines{"Diktalas: BE", "Mikrofon", "  Beepitett (alapertelmezett) [ ]",
                     "  USB headset [x]", "---", "Kilepes"}));

    // The headset unplugged, then nothing left to choose: the entry is greyed out.
    devices = {"Beepitett (alapertelmezett)"};
    in_use = devices[0];
    icon->update_menu();
    EXPECT_EQ(
        gtk::shown_menu(*icon),
        (Lines{"Diktalas: BE", "Mikrofon", "  Beepitett (alapertelmezett) [x]", "---", "Kilepes"}));
    devices.clear();
    icon->update_menu();
    EXPECT_EQ(gtk::shown_menu(*icon),
              (Lines{"Diktalas: BE", "Mikrofon (disabled)", "---", "Kilepes"}));

    gtk::click(*icon, {"Kilepes"});
    EXPECT_EQ(quit, 1);
    EXPECT_EQ(chosen, Lines{"USB headset"});
}
