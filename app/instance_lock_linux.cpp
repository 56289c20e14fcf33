// The one-instance lock on Linux: an flock, which the kernel drops with the process's last
// descriptor, on a file in the user's runtime folder; without one, an abstract-namespace socket
// name, which the kernel frees likewise.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "voxmere/errors.hpp"
#include "voxmere/instance_lock.hpp"

namespace voxmere::tray {

namespace {

// The runtime folder is the user's own (mode 0700) and lives as long as the session.
std::string runtime_lock_file() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] != '/') return {};
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return std::string(dir) + "/voxmere.lock";
}

}  // namespace

InstanceLock::InstanceLock() {
    if (const std::string file = runtime_lock_file(); !file.empty()) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw OsError(errno, "cannot open the instance lock " + file);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return;
            throw OsError(err, "cannot lock " + file);
        }
        handle_ = fd;
        held_ = true;
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw OsError(errno, "cannot make the instance lock socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "voxmere.instance." + std::to_string(::getuid());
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
