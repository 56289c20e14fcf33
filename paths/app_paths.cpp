#include "voxmere/app_paths.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>

#include "app_paths_internal.hpp"
#include "voxmere/text.hpp"

namespace fs = std::filesystem;

namespace voxmere::app_paths {

// Nothing here assigns or reads it: the functions below return or take the folder instead, so they
// work on whatever directory they are given.
fs::path BASE_DIR;

namespace {

// The probe truncates and then deletes a file of this name, so it must stay unlike the name of any
// real file.
constexpr std::string_view kProbeName = ".__vx_write_test__";
constexpr std::string_view kSeedFiles[] = {"command_words_hu.json", "replacements.json"};

// A copy that a failed seeding cut short: empty, or a beginning of the shipped file. A file the
// user edited differs from it somewhere (or is not shorter), so it is never taken for one.
bool cut_short_copy(const fs::path& shipped, const fs::path& seeded) {
    if (!fs::is_regular_file(fs::symlink_status(seeded))) return false;
    const std::uintmax_t have = fs::file_size(seeded);
    if (have >= fs::file_size(shipped)) return false;
    std::ifstream a(shipped, std::ios::binary), b(seeded, std::ios::binary);
    if (!a || !b) return false;
    std::string x(static_cast<std::size_t>(have), '\0'), y(x);
    a.read(x.data(), static_cast<std::streamsize>(have));
    b.read(y.data(), static_cast<std::streamsize>(have));
    return a && b && x == y;
}

// Copies under a temporary name and moves the whole copy into place, so that a failure (a full
// disk) leaves no part-written file behind.
void seed_file(const fs::path& from, const fs::path& to) {
    fs::path tmp = to;
    tmp += ".seed.tmp";
    std::error_code ignored;
    fs::remove(tmp, ignored);  // left by an earlier start that was cut off
    try {
        _copy_file_keeping_times(from, tmp);
        fs::rename(tmp, to);
    } catch (...) {
        fs::remove(tmp, ignored);
        throw;
    }
}

// Missing, or a copy an earlier seeding left short; what else exists there is the user's.
bool needs_seeding(const fs::path& from, const fs::path& to) {
    return !fs::exists(fs::symlink_status(to)) || cut_short_copy(from, to);
}

}  // namespace

fs::path get_resource_dir(const Environment& env) { return env.executable_dir(); }

// Writes a real file, because permission bits alone do not show a read-only mount or a full disk.
bool _is_writable_dir(const fs::path& p) noexcept {
    try {
        fs::create_directories(p);
        const fs::path probe = p / path_from_utf8(kProbeName);
        {
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            if (!out) return false;
            out << "ok";
            // Buffered bytes may reach the disk only here, so the stream is tested again after
            // closing. The file must also be closed before the removal, which Windows can refuse
            // for an open file.
            out.close();
            if (!out) return false;
        }
        std::error_code ec;
        fs::remove(probe, ec);
        return !ec;
    } catch (...) {
        return false;
    }
}

bool _looks_like_program_files(const fs::path& p, const Environment& env) {
    const std::string text = _lower_text(path_to_utf8(p));
    const std::string pf = _lower_text(env.getenv("ProgramFiles").value_or("C:\\Program Files"));
    const std::string pf86 =
        _lower_text(env.getenv("ProgramFiles(x86)").value_or("C:\\Program Files (x86)"));
    if (text.starts_with(pf) || text.starts_with(pf86)) return true;
    // The per-user Program Files, where per-user installers put programs: an upgrade or an
    // uninstall replaces that folder, so the user's files must not live in it.
    const std::optional<std::string> local = env.getenv("LOCALAPPDATA");
    return local &&
           text.starts_with(_lower_text(path_to_utf8(path_from_utf8(*local) / "Programs")));
}

fs::path get_base_dir(const Environment& env) {
    const std::string override_dir = trim_utf8(env.getenv("VOXMERE_HOME").value_or(""));
    if (!override_dir.empty()) {
        const fs::path p = path_from_utf8(override_dir);
        // The override is not probed for writing, and a failure here throws instead of falling
        // back to another folder.
        fs::create_directories(p);
        return p;
    }

    const fs::path exe_dir = env.executable_dir();
    // The Program Files test comes first, so the probe never writes into Program Files.
    if (!_looks_like_program_files(exe_dir, env) && _is_writable_dir(exe_dir)) return exe_dir;

    // With LOCALAPPDATA unset and a home of /home/u, the result is /home/u/Voxmere.
    const std::optional<std::string> local = env.getenv("LOCALAPPDATA");
    const fs::path parent = local ? path_from_utf8(*local) : env.home_dir();
    const fs::path user_dir = parent / path_from_utf8(APP_NAME);
    fs::create_directories(user_dir);
    return user_dir;
}

void ensure_runtime_files(const fs::path& base_dir, const Environment& env) {
    const fs::path resource_dir = get_resource_dir(env);
    fs::create_directories(base_dir);

    for (std::string_view name : kSeedFiles) {
        try {
            const fs::path from = resource_dir / path_from_utf8(name);
            const fs::path to = base_dir / path_from_utf8(name);
            if (fs::exists(fs::symlink_status(from)) && needs_seeding(from, to))
                seed_file(from, to);
        } catch (...) {
            // A seed file that cannot be copied leaves the formatter on its built-in tables.
        }
    }

    try {
        const fs::path sounds_from = resource_dir / "sounds";
        if (fs::exists(fs::symlink_status(sounds_from))) {
            const fs::path sounds_to = base_dir / "sounds";
            fs::create_directories(sounds_to);
            for (const fs::directory_entry& entry : fs::directory_iterator(sounds_from)) {
                if (!entry.is_regular_file()) continue;
                const fs::path target = sounds_to / entry.path().filename();
                if (needs_seeding(entry.path(), target)) seed_file(entry.path(), target);
            }
        }
    } catch (...) {
        // Nothing reads the sounds; what was copied before the failure stays.
    }

    std::error_code ec;
    fs::create_directories(base_dir / "models", ec);
}

}  // namespace voxmere::app_paths
