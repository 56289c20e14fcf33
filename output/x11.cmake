# The X11 input and clipboard facilities (input_sender_x11.cpp, clipboard_x11.cpp, which
# voxmere_os_sources picks on Linux): XTest for the key batches, Xlib for the CLIPBOARD
# selection, each on a display connection of its own.
if(WIN32)
    return()
endif()
find_package(X11)
if(NOT X11_FOUND OR NOT TARGET X11::Xtst)
    message(FATAL_ERROR "voxmere_output needs Xlib and XTest (Debian: libx11-dev libxtst-dev)")
endif()
find_package(Threads REQUIRED)
target_link_libraries(voxmere_output PRIVATE voxmere_x11_errors X11::X11 X11::Xtst Threads::Threads)
