# Shared build helpers for the Voxmere targets.

# Where built dependencies are kept (the speech engine, the Windows libraries), shared by every
# checkout and preset: VOXMERE_CACHE_DIR (also from the environment), else the user's cache.
if(NOT VOXMERE_CACHE_DIR)
    if(DEFINED ENV{VOXMERE_CACHE_DIR} AND NOT "$ENV{VOXMERE_CACHE_DIR}" STREQUAL "")
        set(_vx_cache "$ENV{VOXMERE_CACHE_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
        set(_vx_cache "$ENV{XDG_CACHE_HOME}/voxmere")
    elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
        set(_vx_cache "$ENV{HOME}/.cache/voxmere")
    else()
        set(_vx_cache "${CMAKE_BINARY_DIR}/_deps")
    endif()
    set(VOXMERE_CACHE_DIR "${_vx_cache}" CACHE PATH "Where built dependencies are kept")
endif()

# mingw-w64: the Windows programs hold no path of the machine that built them, so that any
# checkout with any cache folder gives the same bytes. File names that reach the code (__FILE__,
# also in the engine's installed headers) and its debug information are written relative to the
# checkout, the build folder and the cache.
if(MINGW)
    add_compile_options(
        "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>"
        "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/>"
        "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${VOXMERE_CACHE_DIR}/=voxmere-cache/>")
endif()

# voxmere_test_unavailable(<what>): a test that this machine cannot set up (a file, a tool or the
# speech engine missing). Skipped with a note, except in CI (CI=true in the environment), where a
# test that silently does not run hides what it guards: configuring fails instead.
function(voxmere_test_unavailable what)
    if("$ENV{CI}" STREQUAL "true")
        message(FATAL_ERROR "${what}: this test cannot be set up, and CI=true requires it")
    endif()
    message(STATUS "${what}: skipped")
endfunction()

add_library(voxmere_warnings INTERFACE)
if(MSVC)
    target_compile_options(voxmere_warnings INTERFACE /W4 /utf-8 /permissive-)
else()
    target_compile_options(voxmere_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                      -Wno-missing-field-initializers)
endif()
if(WIN32)
    target_compile_definitions(voxmere_warnings INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                                                          NOMINMAX _WIN32_WINNT=0x0A00)
endif()

# voxmere_module(<target>): the common settings of one subsystem library. Its public header
# lives in <folder>/include/voxmere/.
function(voxmere_module target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} PRIVATE voxmere_warnings)
endfunction()

# voxmere_os_sources(<var> <facility>...): appends <facility>_win32.cpp on Windows and, elsewhere,
# the one file named for the Linux API it is written on: <facility>_x11.cpp (Xlib and its
# extensions), _gtk.cpp (GTK), _gio.cpp (GIO) or _linux.cpp (any other).
# None or more than one of these stops the configuration, so that a renamed file cannot leave a
# stale one to be picked.
set(VOXMERE_LINUX_APIS x11 gtk gio linux)
function(voxmere_os_sources var)
    set(out ${${var}})
    foreach(facility IN LISTS ARGN)
        if(WIN32)
            list(APPEND out ${facility}_win32.cpp)
            continue()
        endif()
        set(found "")
        foreach(api IN LISTS VOXMERE_LINUX_APIS)
            if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${facility}_${api}.cpp")
                list(APPEND found ${facility}_${api}.cpp)
            endif()
        endforeach()
        list(LENGTH found count)
        if(NOT count EQUAL 1)
            list(JOIN VOXMERE_LINUX_APIS "|" apis)
            list(JOIN found ", " found_text)
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${facility} needs exactly one Linux "
                                "file ${facility}_(${apis}).cpp; found: ${found_text}")
        endif()
        list(APPEND out ${found})
    endforeach()
    set(${var} ${out} PARENT_SCOPE)
endfunction()

# voxmere_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENVIRONMENT ...])
# In the mingw cross-build the executable runs under Wine through the toolchain's emulator.
function(voxmere_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;LAUNCHER" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # A Windows build runs every suite under Wine: all of them carry win32 there, and none is
    # a ThreadSanitizer suite.
    if(WIN32 AND CMAKE_CROSSCOMPILING)
        list(REMOVE_ITEM ARG_LABELS tsan)
        list(APPEND ARG_LABELS win32)
        list(REMOVE_DUPLICATES ARG_LABELS)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    # Suites labelled tsan are also built and run under ThreadSanitizer by scripts/test.
    if("tsan" IN_LIST ARG_LABELS)
        set_property(GLOBAL APPEND PROPERTY VOXMERE_TSAN_TESTS ${name})
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main
                                          voxmere_warnings)
    # One CTest test per executable, so that labels and environment lists stay intact.
    # LAUNCHER: a command that runs the suite (the X server of the X11 suites, for one).
    if(ARG_LAUNCHER)
        add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_ENVIRONMENT)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
endfunction()
