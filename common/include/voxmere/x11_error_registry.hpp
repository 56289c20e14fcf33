// x11_error_registry: the one pair of Xlib error handlers of the process, shared by every X11
// facility that has a display connection of its own.
//
//   voxmere::x11::add_connection(dpy, [](const XErrorEvent& ev) { last = ev.error_code; });
//   ...                                        // errors on dpy reach the route, not the process
//   voxmere::x11::remove_connection(dpy);      // before XCloseDisplay(dpy)
//
// Xlib has one error handler and one I/O error handler per process. Facilities that each set
// theirs and called "the previous one" for other connections formed a cycle as soon as one of
// them set its handler again after another had (the next foreign error recursed until the
// stack ran out). The registry installs its handlers once, at the first add_connection, and
// remembers the handlers that were there before it. A protocol error on a registered connection
// goes to that connection's route (none: it is ignored); a lost server on a registered
// connection is left to the connection's own XSetIOErrorExitHandler. Errors of every other
// connection go to the handlers that were there first.
//
// Threads: add_connection and remove_connection may be called from any thread. A route runs on
// the thread whose Xlib call met the error, under the registry's lock: it must be short and
// must call neither Xlib nor the registry.
#pragma once

#include <X11/Xlib.h>

#include <functional>

namespace voxmere::x11 {

using ErrorRoute = std::function<void(const XErrorEvent&)>;

// Registers dpy (again: replaces its route). Installs the registry's handlers on the first call
// of the process.
void add_connection(Display* dpy, ErrorRoute route = {});
// Forgets dpy; its errors go to the first handlers from now on. Unknown connections are fine.
void remove_connection(Display* dpy) noexcept;

}  // namespace voxmere::x11
