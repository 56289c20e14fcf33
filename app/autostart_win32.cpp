// Start at login on Windows: the "Voxmere" value of the current user's Run key, the same one
// the installer writes and its uninstaller removes.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "voxmere/desktop_shell.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::tray {
namespace fs = std::filesystem;
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where the Task Manager and Settings keep an entry switched off without deleting it: a binary
// value whose first byte is odd when the entry is off.
constexpr const wchar_t* APPROVED_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* VALUE_NAME = L"Voxmere";

std::wstring run_command(const fs::path& program) { return L"\"" + program.wstring() + L"\""; }

// The value's bytes, or nothing when the key or the value is absent.
std::optional<std::vector<BYTE>> read_value(const wchar_t* key_name, DWORD* type) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, key_name, 0, KEY_QUERY_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) throw OsError(static_cast<int>(rc), "RegOpenKeyExW");
    std::vector<BYTE> data;
    DWORD size = 0;
    rc = RegQueryValueExW(key, VALUE_NAME, nullptr, type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        data.resize(size);
        rc = RegQueryValueExW(key, VALUE_NAME, nullptr, type, data.data(), &size);
        data.resize(size);
    }
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) throw OsError(static_cast<int>(rc), "RegQueryValueExW");
    return data;
}

void delete_value(const wchar_t* key_name) {
    const LONG rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, key_name, VALUE_NAME);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        throw OsError(static_cast<int>(rc), "RegDeleteKeyValueW");
}

}  // namespace

bool autostart_enabled(const fs::path& program) {
    DWORD type = 0;
    const std::optional<std::vector<BYTE>> data = read_value(RUN_KEY, &type);
    if (!data || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    std::wstring command(reinterpret_cast<const wchar_t*>(data->data()),
                         data->size() / sizeof(wchar_t));
    while (!command.empty() && command.back() == L'\0') command.pop_back();
    const std::wstring expected = run_command(program);
    // Paths on Windows compare without regard to case.
    if (CompareStringOrdinal(command.c_str(), static_cast<int>(command.size()), expected.c_str(),
                             static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL)
        return false;
    DWORD approved_type = 0;
    const std::optional<std::vector<BYTE>> approved = read_value(APPROVED_KEY, &approved_type);
    return !approved || approved->empty() || ((*approved)[0] & 1) == 0;
}

void set_autostart(const fs::path& program, bool on) {
    if (!on) {
        delete_value(RUN_KEY);
        delete_value(APPROVED_KEY);
        return;
    }
    const std::wstring command = run_command(program);
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) throw OsError(static_cast<int>(rc), "RegCreateKeyExW");
    rc = RegSetValueExW(key, VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) throw OsError(static_cast<int>(rc), "RegSetValueExW");
    // Without its switched-off mark the entry counts as on.
    delete_value(APPROVED_KEY);
}

fs::path this_program() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw_last_os_error("GetModuleFileNameW");
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace voxmere::tray
