// The diagnostic log: "tray_debug.log" in the base folder, appended to one time-stamped entry
// at a time ("[%Y-%m-%d %H:%M:%S] message", CR LF line ends, UTF-8 without BOM).
//
// log() may be called from any thread at any time once LOG_FILE is set. It opens, writes and
// closes the file for every entry, never buffers, never throws and never reports a failure:
// an entry that cannot be written is lost. Concurrent calls never interleave; a call may wait
// while another thread's entry is written.
#pragma once

#include <filesystem>
#include <string_view>

namespace voxmere::tray {

inline constexpr std::string_view LOG_FILE_NAME = "tray_debug.log";

// Sets the log file (normally BASE_DIR / "tray_debug.log"). Set once at program start, before
// any other thread exists; tests may set it again between their cases.
void set_log_file(const std::filesystem::path& file);
const std::filesystem::path& log_file();

// Appends one entry: "[" time stamp "] " msg, with every line feed written as CR LF.
void log(std::string_view msg) noexcept;

// The text of one entry as log() writes it, for the given time stamp.
std::string format_log_entry(std::string_view timestamp, std::string_view msg);

}  // namespace voxmere::tray
