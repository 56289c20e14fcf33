// The one-instance lock on Linux: an abstract-namespace socket name, which the kernel frees with
// the process's last descriptor, however the process ends. It is named by the user and the X
// display, the two things that make a session here: a file in $XDG_RUNTIME_DIR was missed by a
// second start with another or no runtime folder (sudo, su, cron, an autostart entry), which
// then typed every dictation a second time.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "voxmere/errors.hpp"
#include "voxmere/instance_lock.hpp"

namespace voxmere::tray {

std::string _instance_display(const char* display) {
    if (display == nullptr) return {};
    std::string d(display);
    // ":0" and ":0.0" are the same display: the screen number after the dot is dropped.
    const std::size_t colon = d.rfind(':');
    if (colon != std::string::npos) {
        const std::size_t dot = d.find('.', colon);
        if (dot != std::string::npos) d.erase(dot);
    }
    return d;
}

InstanceLock::InstanceLock() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw OsError(errno, "cannot make the instance lock socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "voxmere.instance." + std::to_string(::getuid()) + "." +
                       _instance_display(std::getenv("DISPLAY"));
    // The name is bytes, not a C string; an over-long display name is cut to fit.
    name.resize(std::min(name.size(), sizeof addr.sun_path - 1));
    // A leading NUL puts the name in the abstract namespace: no file, gone with the process.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EADDRINUSE) return;
        throw OsError(err, "cannot claim the instance lock socket");
    }
    handle_ = fd;
    held_ = true;
}

InstanceLock::~InstanceLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace voxmere::tray
