#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>

#include "app_paths_internal.hpp"
#include "voxmere/app_paths.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace fs = std::filesystem;

namespace voxmere::app_paths {

const Environment& system_environment() {
    static const Environment env{
        [](std::string_view name) -> std::optional<std::string> {
            // A string_view need not end in a null character, so the name is copied into a string
            // for getenv.
            const char* v = std::getenv(std::string(name).c_str());
            if (v == nullptr) return std::nullopt;
            return std::string(v);
        },
        [] { return fs::canonical("/proc/self/exe").parent_path(); },
        []() -> fs::path {
            // An empty HOME counts as unset; the password database comes next, then the working
            // directory.
            if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
                return fs::path(home);
            if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
                return fs::path(pw->pw_dir);
            return fs::path(".");
        },
    };
    return env;
}

// Content goes first, then times, then mode. A throw after the content step leaves the new file in
// place.
void _copy_file_keeping_times(const fs::path& from, const fs::path& to) {
    struct stat st {};
    // Read the times before the copy reads the file and moves its access time.
    if (::stat(from.c_str(), &st) != 0) throw_last_os_error("stat " + from.string());
    fs::copy_file(from, to, fs::copy_options::none);  // fails when `to` exists
    // utimensat expects the access time first and the modification time second.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        throw_last_os_error("utimensat " + to.string());
    // The mask drops the file type bits: 0100644 becomes 0644.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw_last_os_error("chmod " + to.string());
}

std::string _lower_text(std::string_view utf8) {
    // C.UTF-8 carries the full Unicode case tables in glibc; without it, ASCII alone is folded.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::u32string text = utf8_to_utf32_lenient(utf8);
    for (char32_t& c : text) {
        // Maps one code point to one code point, so the number of characters never changes.
        if (utf8_locale != nullptr)
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
        else if (c >= U'A' && c <= U'Z')
            c = c - U'A' + U'a';
    }
    return utf32_to_utf8(text);
}

}  // namespace voxmere::app_paths
