// The helpers behind app_paths.hpp, shared by its files and reached by its tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "voxmere/app_paths.hpp"

namespace voxmere::app_paths {

// True when a file can be created and deleted in p (p is created first when needed).
// Never fails.
bool _is_writable_dir(const std::filesystem::path& p) noexcept;

// True when the text of p begins, ignoring letter case, with the text of %ProgramFiles% or
// %ProgramFiles(x86)% (defaults "C:\Program Files" and "C:\Program Files (x86)"), or of the
// per-user %LOCALAPPDATA%\Programs (when LOCALAPPDATA is set).
bool _looks_like_program_files(const std::filesystem::path& p,
                               const Environment& env = system_environment());

// Copies a regular file to a place where nothing exists yet, keeping its content byte for byte,
// its modification and access times and its permission bits. Throws on failure.
void _copy_file_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to);

// Lower-cases text with the system's Unicode case mapping (used for the Program Files test).
std::string _lower_text(std::string_view utf8);

}  // namespace voxmere::app_paths
