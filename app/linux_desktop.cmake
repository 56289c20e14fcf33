# The Linux desktop facilities of the application shell (tray_icon_gtk.cpp, shell_open_gio.cpp,
# which voxmere_os_sources picks on Linux) and the Linux program `voxmere`.
if(WIN32)
    return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(VOXMERE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(VOXMERE_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(VOXMERE_NOTIFY REQUIRED IMPORTED_TARGET libnotify)
target_link_libraries(voxmere_app PRIVATE PkgConfig::VOXMERE_GTK PkgConfig::VOXMERE_APPINDICATOR
                                          PkgConfig::VOXMERE_NOTIFY)

if(VOXMERE_APP_COMPOSED)
    add_executable(voxmere main_linux.cpp)
    target_link_libraries(voxmere PRIVATE voxmere_app voxmere_warnings)
    add_dependencies(voxmere voxmere_resources)
endif()
