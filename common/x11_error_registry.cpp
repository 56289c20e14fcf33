// The process's Xlib error handlers, routing each error by the connection that raised it.
#include "voxmere/x11_error_registry.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace voxmere::x11 {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<Display*, ErrorRoute> routes;
    bool installed = false;
    XErrorHandler first_error = nullptr;
    XIOErrorHandler first_io_error = nullptr;
};

Registry& registry() {
    // Never destroyed: a handler may run on a detached thread while the process ends.
    static auto* r = new Registry;
    return *r;
}

int on_error(Display* dpy, XErrorEvent* ev) {
    Registry& r = registry();
    XErrorHandler first;
    {
        std::lock_guard g(r.mutex);
        if (const auto it = r.routes.find(dpy); it != r.routes.end()) {
            if (it->second) {
                try {
                    it->second(*ev);
                } catch (...) {
                    // No exception may unwind through Xlib.
                }
            }
            return 0;
        }
        first = r.first_error;
    }
    return first ? first(dpy, ev) : 0;
}

int on_io_error(Display* dpy) {
    Registry& r = registry();
    XIOErrorHandler first;
    {
        std::lock_guard g(r.mutex);
        // The connection's exit handler, which Xlib calls next, marks it broken.
        if (r.routes.count(dpy) != 0) return 0;
        first = r.first_io_error;
    }
    return first ? first(dpy) : 0;
}

}  // namespace

void add_connection(Display* dpy, ErrorRoute route) {
    Registry& r = registry();
    std::lock_guard g(r.mutex);
    if (!r.installed) {
        r.first_error = XSetErrorHandler(on_error);
        r.first_io_error = XSetIOErrorHandler(on_io_error);
        r.installed = true;
    }
    r.routes[dpy] = std::move(route);
}

void remove_connection(Display* dpy) noexcept {
    Registry& r = registry();
    std::lock_guard g(r.mutex);
    r.routes.erase(dpy);
}

}  // namespace voxmere::x11
