// app_paths: where the program keeps everything it writes (the base folder), and seeding it
// with the default files that ship beside the executable.
//
// Both public operations run once, on the main thread, before any other work of the program:
//   BASE_DIR = get_base_dir();
//   ensure_runtime_files(BASE_DIR);
// Nothing here logs: the log file's place is known only afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voxmere::app_paths {

inline constexpr std::string_view APP_NAME = "Voxmere";

// The base folder chosen at start, fixed for the life of the process (set by main before any
// thread starts; read-only afterwards). It may be relative to the working directory.
extern std::filesystem::path BASE_DIR;

// What the folder choice reads from the system. Tests pass their own.
struct Environment {
    // The variable's value as UTF-8, or nullopt when it is not set (empty differs from unset).
    std::function<std::optional<std::string>(std::string_view)> getenv;
    // The folder that holds the running program file: absolute, symbolic links resolved.
    std::function<std::filesystem::path()> executable_dir;
    // The user's home folder.
    std::function<std::filesystem::path()> home_dir;
};

// The running system's environment (wide APIs on Windows, /proc/self/exe and $HOME on Linux).
const Environment& system_environment();

// The folder the shipped default files are read from: the executable folder.
std::filesystem::path get_resource_dir(const Environment& env = system_environment());

// The base folder, which exists on return: VOXMERE_HOME (trimmed) when set; else the executable
// folder when it is not under Program Files (either) and is writable; else %LOCALAPPDATA%\Voxmere
// (the home folder when LOCALAPPDATA is not set). Failing to create the chosen folder throws.
std::filesystem::path get_base_dir(const Environment& env = system_environment());

// Creates base_dir (a failure throws) and copies in the shipped command_words_hu.json,
// replacements.json and sounds/ files that it lacks, keeping content, times and permission bits;
// creates models/. Every other failure is swallowed. Each copy is made under "<name>.seed.tmp"
// and renamed into place, so a failed one leaves nothing; a file that is empty or a beginning of
// the shipped one (a copy cut short before) is copied again. Any other existing file stays.
void ensure_runtime_files(const std::filesystem::path& base_dir,
                          const Environment& env = system_environment());

}  // namespace voxmere::app_paths
