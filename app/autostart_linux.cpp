// Start at login on Linux: an XDG autostart desktop entry.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "voxmere/desktop_shell.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::tray {
namespace fs = std::filesystem;
namespace {

fs::path autostart_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path dir;
    // XDG ignores a relative XDG_CONFIG_HOME, and so do we.
    if (config != nullptr && *config != '\0' && fs::path(config).is_absolute()) {
        dir = config;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0')
            throw Error(ErrorKind::autostart, "neither XDG_CONFIG_HOME nor HOME is set");
        dir = fs::path(home) / ".config";
    }
    return dir / "autostart" / "voxmere.desktop";
}

// The Exec value that starts program: the path as one quoted argument (a backslash, quote, back
// quote and dollar escaped inside the quotes), then the desktop entry's own escapes (a backslash
// doubled, a percent sign doubled, since it would start a field code).
std::string exec_value(const fs::path& program) {
    std::string quoted = "\"";
    for (const char c : program.string()) {
        if (c == '\n' || c == '\r')
            throw Error(ErrorKind::autostart,
                        "the program's path holds a line break: " + program.string());
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        if (c == '%') value += '%';
        value += c;
    }
    return value;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

bool autostart_enabled(const fs::path& program) {
    std::ifstream in(autostart_file());
    if (!in) return false;
    bool in_entry = false, starts_program = false, switched_off = false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty() && line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "Exec") starts_program = value == exec_value(program);
        // Desktops switch an entry off with either key rather than deleting it.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            switched_off = true;
    }
    return starts_program && !switched_off;
}

void set_autostart(const fs::path& program, bool on) {
    const fs::path file = autostart_file();
    if (!on) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) throw OsError(ec, "remove " + file.string());
        return;
    }
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Voxmere\n"
          << "Comment=Hungarian push-to-talk dictation\n"
          << "Exec=" << exec_value(program) << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw OsError(ec, "create " + file.parent_path().string());
    // Written beside it and renamed over it, so that a session starting meanwhile never reads
    // half an entry.
    const fs::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << entry.str();
        out.close();
        if (!out) throw Error(ErrorKind::autostart, "cannot write " + tmp.string());
    }
    fs::rename(tmp, file, ec);
    if (ec) throw OsError(ec, "rename " + tmp.string());
}

fs::path this_program() { return fs::canonical("/proc/self/exe"); }

}  // namespace voxmere::tray
