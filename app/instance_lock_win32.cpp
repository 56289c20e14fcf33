// The one-instance lock on Windows: a named mutex in the session's own namespace (Local\), so
// that another user's session on the same machine runs its own Voxmere. The system closes the
// handle, and with the last one removes the mutex, when the process ends.
#include <windows.h>

#include "voxmere/errors.hpp"
#include "voxmere/instance_lock.hpp"

namespace voxmere::tray {

InstanceLock::InstanceLock() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Voxmere.Instance");
    const DWORD err = GetLastError();
    if (mutex == nullptr) {
        // The name exists but was made with rights that do not let us open it: also taken.
        if (err == ERROR_ACCESS_DENIED) return;
        throw OsError(static_cast<int>(err), "cannot create the instance mutex");
    }
    if (err == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
    held_ = true;
}

InstanceLock::~InstanceLock() {
    if (held_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace voxmere::tray
