// The foreground window's integrity level on Windows. User Interface Privilege Isolation drops
// synthetic input into a window of a process at a higher level without an error, so the level
// of the window's process is compared with ours before typing.
#include <windows.h>

#include <vector>

#include "voxmere/text_injector.hpp"

namespace voxmere::output {
namespace {

struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h != nullptr) CloseHandle(h);
    }
};

enum class Read { ok, refused, failed };

// The RID of the token's mandatory label (SECURITY_MANDATORY_*_RID).
Read token_integrity(HANDLE process, std::uint32_t& level) {
    Handle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token.h))
        return GetLastError() == ERROR_ACCESS_DENIED ? Read::refused : Read::failed;
    DWORD size = 0;
    GetTokenInformation(token.h, TokenIntegrityLevel, nullptr, 0, &size);
    if (size == 0) return GetLastError() == ERROR_ACCESS_DENIED ? Read::refused : Read::failed;
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.h, TokenIntegrityLevel, buffer.data(), size, &size))
        return GetLastError() == ERROR_ACCESS_DENIED ? Read::refused : Read::failed;
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    PSID sid = label->Label.Sid;
    if (sid == nullptr || !IsValidSid(sid)) return Read::failed;
    const UCHAR count = *GetSidSubAuthorityCount(sid);
    if (count == 0) return Read::failed;
    level = *GetSidSubAuthority(sid, count - 1);
    return Read::ok;
}

class Win32ForegroundWindow final : public ForegroundWindow {
  public:
    IntegrityLevels integrity_levels() override {
        IntegrityLevels levels;
        std::uint32_t level = 0;
        if (token_integrity(GetCurrentProcess(), level) == Read::ok) levels.ours = level;

        // No foreground window (a desktop switch, the lock screen): nothing to compare with.
        HWND window = GetForegroundWindow();
        if (window == nullptr) return levels;
        DWORD pid = 0;
        if (GetWindowThreadProcessId(window, &pid) == 0 || pid == 0) return levels;
        Handle process;
        process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process.h == nullptr) {
            levels.target_refused = GetLastError() == ERROR_ACCESS_DENIED;
            return levels;
        }
        switch (token_integrity(process.h, level)) {
            case Read::ok:
                levels.target = level;
                break;
            case Read::refused:
                levels.target_refused = true;
                break;
            case Read::failed:
                break;
        }
        return levels;
    }
};

}  // namespace

ForegroundWindow& system_foreground_window() {
    static Win32ForegroundWindow window;
    return window;
}

}  // namespace voxmere::output
