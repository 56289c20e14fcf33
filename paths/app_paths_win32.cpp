/*
 * Answers, through the Win32 wide API, what the base-folder choice asks of the system, and adds a
 * file copy and a lower-casing helper. system_environment() hands out read_env, module_dir and
 * user_home as one shared Environment, and user_home asks read_env first. Text is UTF-8 outside
 * and UTF-16 inside, crossing over in wide() and narrow().
 */
#include <shlobj.h>
#include <windows.h>

#include <vector>

#include "app_paths_internal.hpp"
#include "voxmere/app_paths.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace fs = std::filesystem;

namespace voxmere::app_paths {
namespace {

std::wstring wide(std::string_view utf8) {
    const std::u16string u = utf8_to_utf16(utf8);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s, std::size_t n) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

// Asks for the size first, then reads, and tells an empty variable from an unset one.
std::optional<std::string> read_env(std::string_view name) {
    const std::wstring wname = wide(name);
    // A return of 0 may mean empty as well as unset, so a stale ERROR_ENVVAR_NOT_FOUND here would
    // turn empty into unset.
    SetLastError(ERROR_SUCCESS);
    DWORD needed = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> buf(needed);
    for (;;) {
        const DWORD n =
            GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success the count leaves out the terminator; when the buffer is too small it is the
        // size needed with it. For "abc" the buffer is 4 and n is 3; n >= 4 means the value grew.
        if (n < buf.size()) return narrow(buf.data(), n);
        buf.resize(n);  // it grew in between
    }
}

fs::path module_dir() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw_last_os_error("GetModuleFileNameW");
        // A path that does not fit is cut and n equals the buffer size, so the buffer doubles
        // (260, 520, ...) until n is smaller.
        if (n < buf.size()) {
            fs::path exe(std::wstring(buf.data(), n));
            std::error_code ec;
            const fs::path resolved = fs::canonical(exe, ec);
            return (ec ? fs::absolute(exe) : resolved).parent_path();
        }
        buf.resize(buf.size() * 2);
    }
}

fs::path user_home() {
    if (auto profile = read_env("USERPROFILE"); profile && !profile->empty())
        return path_from_utf8(*profile);
    PWSTR raw = nullptr;
    fs::path home;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw))) home = fs::path(raw);
    // The buffer must be freed whether or not the call succeeded; a null pointer is accepted.
    CoTaskMemFree(raw);
    return home.empty() ? fs::path(L".") : home;
}

}  // namespace

const Environment& system_environment() {
    static const Environment env{read_env, module_dir, user_home};
    return env;
}

// Throws if the target already exists. If setting the times fails, the copy stays on disk and
// removing it is up to the caller.
void _copy_file_keeping_times(const fs::path& from, const fs::path& to) {
    HANDLE src = CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (src == INVALID_HANDLE_VALUE) throw_last_os_error("CreateFileW " + path_to_utf8(from));
    FILETIME created, accessed, written;
    const BOOL got = GetFileTime(src, &created, &accessed, &written);
    // Saved before CloseHandle, which may overwrite the last error.
    const DWORD got_error = GetLastError();
    CloseHandle(src);
    if (!got) throw OsError(static_cast<int>(got_error), "GetFileTime " + path_to_utf8(from));

    // CopyFileW keeps the content, the attributes (the read-only bit) and the write time.
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE))
        throw_last_os_error("CopyFileW " + path_to_utf8(to));

    const DWORD attrs = GetFileAttributesW(to.c_str());
    const bool read_only = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
    if (read_only) SetFileAttributesW(to.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    HANDLE dst = CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD error = ERROR_SUCCESS;
    if (dst == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else {
        if (!SetFileTime(dst, nullptr, &accessed, &written)) error = GetLastError();
        CloseHandle(dst);
    }
    // Put back before the throw, so the attributes are restored on failure too.
    if (read_only) SetFileAttributesW(to.c_str(), attrs);
    if (error != ERROR_SUCCESS)
        throw OsError(static_cast<int>(error), "SetFileTime " + path_to_utf8(to));
}

std::string _lower_text(std::string_view utf8) {
    std::wstring text = wide(utf8);
    // LCMapStringEx rejects a source length of 0, so empty text is answered here.
    if (text.empty()) return std::string();
    // This first call returns the length needed. The invariant locale keeps the result independent
    // of the user's regional settings.
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(),
                                static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) throw_last_os_error("LCMapStringEx");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(),
                  static_cast<int>(text.size()), out.data(), n, nullptr, nullptr, 0);
    return narrow(out.data(), out.size());
}

}  // namespace voxmere::app_paths
