#include <cerrno>
#include <cstring>

#include "voxmere/errors.hpp"

namespace voxmere {

std::string system_message(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return msg ? std::string(msg) : std::string("error ") + std::to_string(code);
}

int last_os_error() noexcept { return errno; }

}  // namespace voxmere
