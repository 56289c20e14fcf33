# The complete Windows program in the mingw-w64 cross-build: its third-party libraries, built
# from Debian's source packages (static, except libsndfile's DLL) by scripts/build-windows-deps into a cached prefix, and
# made findable here (find_package, pkg-config) ahead of anything of this machine's.
#
#   VOXMERE_WINDOWS_DEPS  that prefix; empty (the default): the script is run at every configure,
#                         which takes minutes once and then only names the cached prefix

set(VOXMERE_WINDOWS_DEPS "$ENV{VOXMERE_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the cross-built Windows libraries (empty: scripts/build-windows-deps makes it)")

if(VOXMERE_WINDOWS_DEPS)
    set(_vx_deps "${VOXMERE_WINDOWS_DEPS}")
else()
    message(STATUS "Windows libraries: scripts/build-windows-deps (minutes the first time, then "
                   "cached)")
    set(_vx_env "")
    if(VOXMERE_CACHE_DIR)
        set(_vx_env "VOXMERE_CACHE_DIR=${VOXMERE_CACHE_DIR}")
    endif()
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env ${_vx_env} bash
                "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps"
        OUTPUT_VARIABLE _vx_deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _vx_rc)
    if(NOT _vx_rc EQUAL 0)
        message(FATAL_ERROR "scripts/build-windows-deps failed (${_vx_rc}): see its output above")
    endif()
endif()
if(NOT EXISTS "${_vx_deps}/.complete")
    message(FATAL_ERROR "${_vx_deps} is no complete prefix of scripts/build-windows-deps")
endif()
message(STATUS "Windows libraries: ${_vx_deps}")
set(VOXMERE_WINDOWS_DEPS_PREFIX "${_vx_deps}")
# The prefix's headers reach the programs under a neutral name (see Voxmere.cmake).
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${_vx_deps}/=windows-deps/>")

# A new prefix (the libraries were rebuilt under a new key): what earlier configures found in
# the old one is looked up again.
if(DEFINED CACHE{_VOXMERE_WINDOWS_DEPS_USED} AND NOT _VOXMERE_WINDOWS_DEPS_USED STREQUAL _vx_deps)
    get_cmake_property(_vx_vars CACHE_VARIABLES)
    foreach(_vx_var IN LISTS _vx_vars)
        get_property(_vx_value CACHE "${_vx_var}" PROPERTY VALUE)
        string(FIND "${_vx_value}" "${_VOXMERE_WINDOWS_DEPS_USED}" _vx_at)
        if(_vx_at GREATER_EQUAL 0 OR _vx_var MATCHES "^__pkg_config_checked_")
            unset("${_vx_var}" CACHE)
        endif()
    endforeach()
endif()
set(_VOXMERE_WINDOWS_DEPS_USED "${_vx_deps}" CACHE INTERNAL "The prefix the cache's findings are from")

# Searched first, before the mingw-w64 root; pkg-config sees only the prefix's own files, never
# this machine's.
list(PREPEND CMAKE_FIND_ROOT_PATH "${_vx_deps}")
set(ENV{PKG_CONFIG_LIBDIR} "${_vx_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# ICU as static archives, named with an "s" that FindICU expects only from MSVC; their headers
# must not declare the functions dllimport, the data library has to be linked too, and a static
# link needs i18n before uc before data.
foreach(_vx_c data:dt uc:uc i18n:in)
    string(REPLACE ":" ";" _vx_c "${_vx_c}")
    list(GET _vx_c 0 _vx_component)
    list(GET _vx_c 1 _vx_file)
    string(TOUPPER "${_vx_component}" _vx_component)
    set(ICU_${_vx_component}_LIBRARY_RELEASE "${_vx_deps}/lib/libsicu${_vx_file}.a" CACHE FILEPATH
        "ICU ${_vx_component}, static" FORCE)
endforeach()
find_package(ICU REQUIRED COMPONENTS data uc i18n)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)

# libsndfile is the one DLL (its licence is the LGPL): beside the programs (bin/) and the test
# suites (tests/), where Windows looks first.
if(NOT EXISTS "${_vx_deps}/bin/libsndfile.dll")
    message(FATAL_ERROR "${_vx_deps} has no bin/libsndfile.dll")
endif()
foreach(_vx_dir bin tests)
    file(COPY "${_vx_deps}/bin/libsndfile.dll" DESTINATION "${CMAKE_BINARY_DIR}/${_vx_dir}")
endforeach()
