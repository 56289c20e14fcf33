# voxmere_x11_errors (x11_error_registry): the process's one pair of Xlib error handlers, which
# the X11 facilities of output/ and hotkey/ register their display connections with.
if(WIN32)
    return()
endif()
find_package(X11)
if(NOT X11_FOUND)
    message(FATAL_ERROR "voxmere_x11_errors needs Xlib (Debian: libx11-dev)")
endif()
add_library(voxmere_x11_errors STATIC x11_error_registry.cpp)
voxmere_module(voxmere_x11_errors)
target_link_libraries(voxmere_x11_errors PUBLIC X11::X11)
