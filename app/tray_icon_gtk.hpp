// The GTK tray facility's view for its tests (tray_icon_gtk.cpp).
#pragma once

#include <string>
#include <vector>

#include "voxmere/tray_icon.hpp"

namespace voxmere::tray::gtk {

// On the GTK thread, for an icon of create_tray_icon: the menu as its widgets show it, one line
// per entry: the label, " (disabled)" when greyed out, " [x]" or " [ ]" for a check box; "---"
// for a separator; the entries of a submenu after their entry, indented by two spaces.
std::vector<std::string> shown_menu(TrayIcon& icon);
// Activates the entry at this path of labels (an entry, then one of its submenu), as a click
// does; throws Error when there is none or it is greyed out.
void click(TrayIcon& icon, const std::vector<std::string>& path);

}  // namespace voxmere::tray::gtk
