#include "voxmere/diagnostic_log.hpp"

#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace voxmere::tray {
namespace {

fs::path g_log_file;
// One entry at a time; also guards std::localtime, whose result is shared.
std::mutex g_log_mutex;

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    char buf[32] = {};
    if (const std::tm* tm = std::localtime(&now); tm != nullptr)
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", tm);
    return buf;
}

}  // namespace

void set_log_file(const fs::path& file) {
    std::lock_guard lock(g_log_mutex);
    g_log_file = file;
}

const fs::path& log_file() { return g_log_file; }

std::string format_log_entry(std::string_view timestamp, std::string_view msg) {
    std::string entry;
    entry.reserve(msg.size() + timestamp.size() + 8);
    entry += '[';
    entry += timestamp;
    entry += "] ";
    for (std::size_t i = 0; i < msg.size(); ++i) {
        // A CR LF already in the message stays one line end.
        if (msg[i] == '\n' && (i == 0 || msg[i - 1] != '\r')) entry += '\r';
        entry += msg[i];
    }
    entry += "\r\n";
    return entry;
}

void log(std::string_view msg) noexcept {
    try {
        std::lock_guard lock(g_log_mutex);
        if (g_log_file.empty()) return;
        const fs::path folder = g_log_file.parent_path();
        if (!folder.empty()) fs::create_directories(folder);
        std::string entry = format_log_entry(local_timestamp(), msg);
        std::fstream out(g_log_file,
                         std::ios::binary | std::ios::in | std::ios::out | std::ios::app);
        if (!out) return;
        // An entry cut off by a full disk (in this run or an earlier one) must not swallow the
        // start of this one: it begins on a line of its own.
        if (out.seekg(0, std::ios::end) && out.tellg() > 0 && out.seekg(-1, std::ios::end)) {
            char last = '\n';
            if (out.get(last) && last != '\n') entry.insert(0, "\r\n");
        }
        out.clear();
        out.seekp(0, std::ios::end);
        out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        out.close();
    } catch (...) {
        // The log never fails towards its caller; the entry is lost.
    }
}

}  // namespace voxmere::tray
