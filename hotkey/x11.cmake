# The X11 keyboard hook (keyboard_hook_x11.cpp, which voxmere_os_sources picks on Linux):
# XInput2 raw key events on a thread with its own display connection.
if(WIN32)
    return()
endif()
find_package(X11)
if(NOT X11_FOUND OR NOT TARGET X11::Xi)
    message(FATAL_ERROR "voxmere_hotkey needs Xlib and XInput2 (Debian: libx11-dev libxi-dev)")
endif()
find_package(Threads REQUIRED)
target_link_libraries(voxmere_hotkey PRIVATE voxmere_x11_errors X11::X11 X11::Xi Threads::Threads)
