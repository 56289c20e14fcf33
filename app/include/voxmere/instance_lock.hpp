// One Voxmere per user session: two instances would both type every dictation, interleaved.
// One implementation per OS (instance_lock_win32.cpp, instance_lock_linux.cpp).
//
//   InstanceLock lock;                 // main thread, at start
//   if (!lock.held()) { tell the user; exit }
//
// The system releases the lock when the process ends, however it ends, so a crashed instance
// never blocks the next start. It is not inherited by programs that Voxmere starts.
#pragma once

#include <cstdint>
#include <string>

namespace voxmere::tray {

class InstanceLock {
  public:
    // Claims the lock of this user session: on Windows the mutex "Local\Voxmere.Instance"; on
    // Linux the abstract socket "voxmere.instance.<uid>.<display>" (the $DISPLAY value without
    // its screen number; nothing else of the environment counts). A claim held by another
    // process, or by another InstanceLock of this one, leaves held() false. Throws OsError when
    // the lock cannot be made at all.
    InstanceLock();
    // Releases a held lock.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool held() const noexcept { return held_; }

  private:
    std::intptr_t handle_ = -1;  // the mutex HANDLE or the socket's descriptor
    bool held_ = false;
};

// Linux: the display part of the lock's name: $DISPLAY without its screen number (":0.0" and
// ":0" are one display); empty without a display.
std::string _instance_display(const char* display);

}  // namespace voxmere::tray
