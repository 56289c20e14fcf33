// settings_file: the one way the program reads a JSON settings file that the user may edit
// (command_words_hu.json, replacements.json, settings.json).
//
//   if (const auto text = read_settings_file(base / "settings.json")) parse(*text);
//
// Pure file access, safe from any thread; it blocks only as long as reading a small regular
// file does.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace voxmere {

// A settings file larger than this counts as unreadable; it is never read whole.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 4 * 1024 * 1024;

// The file's bytes with a leading UTF-8 byte-order mark dropped (Windows editors write one), or
// nothing when the file is absent, is not a regular file (a folder, a FIFO, a device: never
// opened, for a FIFO would block and a device may never end), cannot be read or is larger than
// MAX_SETTINGS_FILE_BYTES (the mark counted). The content is not checked: other byte-order
// marks, invalid UTF-8 and invalid JSON are the caller's to judge.
std::optional<std::string> read_settings_file(const std::filesystem::path& file);

}  // namespace voxmere
