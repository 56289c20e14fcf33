# The speech engine, CTranslate2, built by our build from its pinned source when no installed one
# is found. Included by recognition/model.cmake; defines the imported target
# CTranslate2::ctranslate2.
#
# The engine is its own Release project with its own flags (never ours: a sanitizer build of the
# engine would make every test that loads a model crawl), built once at configure time into a
# cache folder keyed by the version, the compiler and the options, and reused by every preset and
# every later configure. It is linked statically, so that the programs depend on no build folder.
#
#   VOXMERE_CTRANSLATE2_SOURCE   a source folder or a .tar.gz of it, with the submodules that the
#                                CPU build needs; empty: cloned from upstream at the pinned commits
#   VOXMERE_CTRANSLATE2_SHA256   the archive's SHA-256, checked before it is unpacked
#   VOXMERE_CACHE_DIR            where built dependencies are kept (Voxmere.cmake resolves it)
#   VOXMERE_CTRANSLATE2_OPENMP   CTranslate2's OPENMP_RUNTIME: NONE (the engine's own thread
#                                pool, the default) or COMP (the compiler's OpenMP)
#   VOXMERE_CTRANSLATE2_OPENBLAS ON: OpenBLAS for float32 matrices (Ruy still does int8)
#   VOXMERE_CTRANSLATE2_RUY_SPIN ON: Ruy's threads spin for 2 ms before they sleep, as upstream
#                                (only to measure against; see patches/ctranslate2/common/)

set(VOXMERE_CTRANSLATE2_VERSION 4.8.1)
set(VOXMERE_CTRANSLATE2_COMMIT 0d8bcd362ac75ef860ef161d6f0efad0ae439ff0)
set(VOXMERE_CTRANSLATE2_REPOSITORY https://github.com/OpenNMT/CTranslate2.git)
# The submodules the CPU build needs (and ruy's own third_party/cpuinfo). Their commits are the
# gitlinks of the commit above, so a recursive checkout of these paths is exact.
set(VOXMERE_CTRANSLATE2_SUBMODULES third_party/spdlog third_party/cpu_features third_party/ruy)

set(VOXMERE_CTRANSLATE2_SOURCE "$ENV{VOXMERE_CTRANSLATE2_SOURCE}" CACHE STRING
    "CTranslate2 ${VOXMERE_CTRANSLATE2_VERSION} source: a folder or a .tar.gz with its submodules (empty: clone from upstream)")
set(VOXMERE_CTRANSLATE2_SHA256
    "d2332fcca0724e87507114e557bf5aef3e4a3dc84ad84d9070165d78eee217d4" CACHE STRING
    "SHA-256 of the archive named by VOXMERE_CTRANSLATE2_SOURCE (empty: not checked)")
# The engine's own pool: its threads sleep while they wait. GNU OpenMP's spin by default, and
# beside Ruy's threads on the same cores a dictation under competing load took minutes; its
# passive waiting is as good, but only set from the environment before the program starts.
# bench/engine_threads.sh measures every choice.
set(VOXMERE_CTRANSLATE2_OPENMP NONE CACHE STRING "CTranslate2's OpenMP runtime (NONE or COMP)")
set_property(CACHE VOXMERE_CTRANSLATE2_OPENMP PROPERTY STRINGS NONE COMP)
option(VOXMERE_CTRANSLATE2_OPENBLAS "OpenBLAS for CTranslate2's float32 matrices" OFF)
option(VOXMERE_CTRANSLATE2_RUY_SPIN "Ruy's upstream spin-wait (for measuring only)" OFF)

# _vx_ct2_run(<what> <log> <command>...): a failed step stops configuring, showing the log's tail.
function(_vx_ct2_run what log)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE "${log}" ERROR_FILE "${log}.err")
    if(NOT rc EQUAL 0)
        file(READ "${log}.err" err)
        file(READ "${log}" out)
        string(LENGTH "${out}" n)
        if(n GREATER 6000)
            math(EXPR start "${n} - 6000")
            string(SUBSTRING "${out}" ${start} -1 out)
        endif()
        message(FATAL_ERROR "CTranslate2: ${what} failed (${rc}). Log: ${log}\n${out}\n${err}")
    endif()
endfunction()

# Unpacks or clones the source into <dir>; the folder appears whole or not at all.
function(_vx_ct2_fetch_source dir)
    get_filename_component(parent "${dir}" DIRECTORY)
    set(tmp "${dir}.partial")
    file(REMOVE_RECURSE "${tmp}")
    file(MAKE_DIRECTORY "${tmp}")
    if(VOXMERE_CTRANSLATE2_SOURCE MATCHES "\\.(tar\\.gz|tgz)$")
        if(NOT EXISTS "${VOXMERE_CTRANSLATE2_SOURCE}")
            message(FATAL_ERROR "VOXMERE_CTRANSLATE2_SOURCE names ${VOXMERE_CTRANSLATE2_SOURCE}, "
                                "which does not exist")
        endif()
        if(VOXMERE_CTRANSLATE2_SHA256)
            file(SHA256 "${VOXMERE_CTRANSLATE2_SOURCE}" actual)
            if(NOT actual STREQUAL VOXMERE_CTRANSLATE2_SHA256)
                message(FATAL_ERROR "CTranslate2 archive ${VOXMERE_CTRANSLATE2_SOURCE} has SHA-256 "
                                    "${actual}, expected ${VOXMERE_CTRANSLATE2_SHA256}; not used")
            endif()
        endif()
        file(ARCHIVE_EXTRACT INPUT "${VOXMERE_CTRANSLATE2_SOURCE}" DESTINATION "${tmp}")
        file(GLOB top LIST_DIRECTORIES true "${tmp}/*")
        list(LENGTH top n)
        if(NOT n EQUAL 1 OR NOT EXISTS "${top}/CMakeLists.txt")
            message(FATAL_ERROR "CTranslate2 archive ${VOXMERE_CTRANSLATE2_SOURCE}: expected one "
                                "top folder with CMakeLists.txt")
        endif()
        file(RENAME "${top}" "${dir}")
        file(REMOVE_RECURSE "${tmp}")
    elseif(VOXMERE_CTRANSLATE2_SOURCE)
        if(NOT EXISTS "${VOXMERE_CTRANSLATE2_SOURCE}/CMakeLists.txt")
            message(FATAL_ERROR "VOXMERE_CTRANSLATE2_SOURCE names ${VOXMERE_CTRANSLATE2_SOURCE}, "
                                "which holds no CMakeLists.txt")
        endif()
        file(COPY "${VOXMERE_CTRANSLATE2_SOURCE}/" DESTINATION "${tmp}")
        file(RENAME "${tmp}" "${dir}")
    else()
        find_package(Git REQUIRED)
        message(STATUS "CTranslate2: cloning ${VOXMERE_CTRANSLATE2_REPOSITORY} at "
                       "${VOXMERE_CTRANSLATE2_COMMIT}")
        set(log "${parent}/ctranslate2-clone.log")
        _vx_ct2_run("git init" "${log}" "${GIT_EXECUTABLE}" init -q "${tmp}")
        _vx_ct2_run("git fetch" "${log}" "${GIT_EXECUTABLE}" -C "${tmp}" fetch -q --depth 1
                    "${VOXMERE_CTRANSLATE2_REPOSITORY}" "${VOXMERE_CTRANSLATE2_COMMIT}")
        _vx_ct2_run("git checkout" "${log}" "${GIT_EXECUTABLE}" -C "${tmp}" checkout -q FETCH_HEAD)
        _vx_ct2_run("git submodule update" "${log}" "${GIT_EXECUTABLE}" -C "${tmp}" submodule
                    update -q --init --recursive --depth 1 -- ${VOXMERE_CTRANSLATE2_SUBMODULES})
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${tmp}" rev-parse HEAD
                        OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT head STREQUAL VOXMERE_CTRANSLATE2_COMMIT)
            message(FATAL_ERROR "CTranslate2 clone is at ${head}, expected "
                                "${VOXMERE_CTRANSLATE2_COMMIT}")
        endif()
        file(RENAME "${tmp}" "${dir}")
    endif()
endfunction()

# The options that decide what the engine's binaries are; they key the cache folder.
# Our patches, applied at build time: patches/ctranslate2/common/ everywhere, and
# patches/ctranslate2/windows/ in Windows builds (mingw-w64 and MSVC alike).
file(GLOB _vx_ct2_patches "${CMAKE_CURRENT_LIST_DIR}/patches/ctranslate2/common/*.patch")
if(VOXMERE_CTRANSLATE2_RUY_SPIN)
    list(FILTER _vx_ct2_patches EXCLUDE REGEX "ruy-waits-without-spinning\\.patch$")
endif()
if(WIN32)
    file(GLOB _vx_ct2_win_patches "${CMAKE_CURRENT_LIST_DIR}/patches/ctranslate2/windows/*.patch")
    list(APPEND _vx_ct2_patches ${_vx_ct2_win_patches})
endif()
# mingw-w64: FindOpenMP picks libgomp's DLL import library, so the programs would need
# libgomp-1.dll beside them; the static archive keeps them self-contained. The engine's build
# and ours (the imported target's OpenMP::OpenMP_CXX) both use it.
if(MINGW AND VOXMERE_CTRANSLATE2_OPENMP STREQUAL "COMP")
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libgomp.a
                    OUTPUT_VARIABLE _vx_gomp OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_vx_gomp}" OR NOT EXISTS "${_vx_gomp}")
        message(FATAL_ERROR "CTranslate2: ${CMAKE_CXX_COMPILER} has no static libgomp.a")
    endif()
    set(OpenMP_gomp_LIBRARY "${_vx_gomp}" CACHE FILEPATH "libgomp (static with mingw-w64)" FORCE)
endif()
set(_vx_ct2_options
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CLI=OFF
    -DBUILD_TESTS=OFF
    -DWITH_MKL=OFF
    -DWITH_DNNL=OFF
    -DWITH_CUDA=OFF
    -DWITH_RUY=ON
    -DWITH_OPENBLAS=${VOXMERE_CTRANSLATE2_OPENBLAS}
    -DOPENMP_RUNTIME=${VOXMERE_CTRANSLATE2_OPENMP}
    -DENABLE_CPU_DISPATCH=ON
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
if(MINGW AND OpenMP_gomp_LIBRARY)
    list(APPEND _vx_ct2_options "-DOpenMP_gomp_LIBRARY=${OpenMP_gomp_LIBRARY}")
endif()
if(CMAKE_CROSSCOMPILING AND CMAKE_TOOLCHAIN_FILE)
    list(APPEND _vx_ct2_options "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
else()
    list(APPEND _vx_ct2_options "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
                                "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}")
endif()
# The toolchain file counts by its content, not its path, so that every checkout shares one build.
set(_vx_ct2_key_options ${_vx_ct2_options})
list(FILTER _vx_ct2_key_options EXCLUDE REGEX "^-DCMAKE_TOOLCHAIN_FILE=")
if(CMAKE_CROSSCOMPILING AND CMAKE_TOOLCHAIN_FILE)
    file(SHA256 "${CMAKE_TOOLCHAIN_FILE}" _vx_ct2_toolchain_hash)
    list(APPEND _vx_ct2_key_options "toolchain=${_vx_ct2_toolchain_hash}")
endif()
# mingw-w64: the engine's source and build folders are written under neutral names wherever a
# file name reaches the code (Ruy's checks name their files) or its debug information, so that
# the Windows programs hold no path of the machine and give the same bytes from any cache folder.
# The folders themselves hold the key, so only the fact counts towards it.
if(MINGW)
    list(APPEND _vx_ct2_key_options "file-prefix-map")
endif()
set(_vx_ct2_key_text "${VOXMERE_CTRANSLATE2_VERSION} ${VOXMERE_CTRANSLATE2_COMMIT} "
    "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_CXX_COMPILER_ID} "
    "${CMAKE_CXX_COMPILER_VERSION} ${_vx_ct2_key_options}")
foreach(p IN LISTS _vx_ct2_patches)
    file(SHA256 "${p}" h)
    string(APPEND _vx_ct2_key_text " ${h}")
endforeach()
string(SHA256 _vx_ct2_key "${_vx_ct2_key_text}")
string(SUBSTRING "${_vx_ct2_key}" 0 12 _vx_ct2_key)
string(TOLOWER "${CMAKE_SYSTEM_NAME}" _vx_ct2_sys)
set(VOXMERE_CTRANSLATE2_PREFIX
    "${VOXMERE_CACHE_DIR}/ctranslate2-${VOXMERE_CTRANSLATE2_VERSION}-${_vx_ct2_sys}-${_vx_ct2_key}")
set(_vx_ct2_stamp "${VOXMERE_CTRANSLATE2_PREFIX}/voxmere-libraries.txt")

set(_vx_ct2_locked OFF)
if(NOT EXISTS "${_vx_ct2_stamp}")
    file(MAKE_DIRECTORY "${VOXMERE_CACHE_DIR}")
    # Two configures at once (two presets, two checkouts) build the engine once.
    file(LOCK "${VOXMERE_CACHE_DIR}/ctranslate2.lock" GUARD FILE TIMEOUT 3600)
    set(_vx_ct2_locked ON)
endif()
if(NOT EXISTS "${_vx_ct2_stamp}")
    set(work "${VOXMERE_CACHE_DIR}/work/ctranslate2-${_vx_ct2_sys}-${_vx_ct2_key}")
    set(src "${work}/src")
    set(bld "${work}/build")
    message(STATUS "CTranslate2 ${VOXMERE_CTRANSLATE2_VERSION}: building the speech engine once "
                   "into ${VOXMERE_CTRANSLATE2_PREFIX} (a few minutes; later configures reuse it)")
    file(REMOVE_RECURSE "${work}" "${VOXMERE_CTRANSLATE2_PREFIX}")
    file(MAKE_DIRECTORY "${work}")
    _vx_ct2_fetch_source("${src}")
    find_program(_vx_patch patch REQUIRED)
    foreach(p IN LISTS _vx_ct2_patches)
        message(STATUS "CTranslate2: applying ${p}")
        _vx_ct2_run("patch ${p}" "${work}/patch.log" "${_vx_patch}" -p1 -d "${src}" -i "${p}")
    endforeach()
    include(ProcessorCount)
    ProcessorCount(_vx_jobs)
    if(_vx_jobs EQUAL 0)
        set(_vx_jobs 2)
    endif()
    # A clean environment: flags that the caller exported are ours, not the engine's.
    set(env ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=LDFLAGS
            --unset=CPPFLAGS)
    set(flags "")
    if(MINGW)
        set(maps "-ffile-prefix-map=${src}/=ctranslate2-${VOXMERE_CTRANSLATE2_VERSION}/"
                 "-ffile-prefix-map=${bld}/=ctranslate2-build/")
        string(JOIN " " maps ${maps})
        set(flags "-DCMAKE_C_FLAGS=${maps}" "-DCMAKE_CXX_FLAGS=${maps}")
    endif()
    message(STATUS "CTranslate2: configuring")
    _vx_ct2_run("configure" "${work}/configure.log" ${env} "${CMAKE_COMMAND}" -S "${src}"
                -B "${bld}" -G "${CMAKE_GENERATOR}"
                "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
                "-DCMAKE_INSTALL_PREFIX=${VOXMERE_CTRANSLATE2_PREFIX}"
                -DCMAKE_INSTALL_LIBDIR=lib ${_vx_ct2_options} ${flags})
    message(STATUS "CTranslate2: compiling with ${_vx_jobs} jobs (log: ${work}/build.log)")
    _vx_ct2_run("build" "${work}/build.log" ${env} "${CMAKE_COMMAND}" --build "${bld}"
                --target install -j ${_vx_jobs})
    # A static build installs only its own archive; the archives of the libraries it uses come
    # along, in link order (the engine first).
    file(GLOB_RECURSE deps RELATIVE "${bld}" "${bld}/third_party/*${CMAKE_STATIC_LIBRARY_SUFFIX}")
    list(SORT deps)
    set(libs "lib/${CMAKE_STATIC_LIBRARY_PREFIX}ctranslate2${CMAKE_STATIC_LIBRARY_SUFFIX}")
    foreach(d IN LISTS deps)
        get_filename_component(name "${d}" NAME)
        file(COPY "${bld}/${d}" DESTINATION "${VOXMERE_CTRANSLATE2_PREFIX}/lib")
        list(APPEND libs "lib/${name}")
    endforeach()
    # The engine ships a copy of nlohmann/json.hpp in its include folder, which would reach our
    # sources ahead of the one we build with; its package files would name a targets file that a
    # static install does not write.
    file(READ "${VOXMERE_CTRANSLATE2_PREFIX}/include/nlohmann/json.hpp" bundled_json LIMIT 8192)
    string(REGEX MATCHALL "NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+" v "${bundled_json}")
    string(REGEX REPLACE "NLOHMANN_JSON_VERSION_[A-Z]+ " "" v "${v}")
    string(REPLACE ";" "." v "${v}")
    file(REMOVE_RECURSE "${VOXMERE_CTRANSLATE2_PREFIX}/include/nlohmann"
                        "${VOXMERE_CTRANSLATE2_PREFIX}/lib/cmake")
    file(WRITE "${VOXMERE_CTRANSLATE2_PREFIX}/voxmere-nlohmann-json-version.txt" "${v}")
    file(WRITE "${_vx_ct2_stamp}.tmp" "${libs}")
    file(RENAME "${_vx_ct2_stamp}.tmp" "${_vx_ct2_stamp}")
    file(REMOVE_RECURSE "${work}")
    message(STATUS "CTranslate2: built")
endif()
if(_vx_ct2_locked)
    file(LOCK "${VOXMERE_CACHE_DIR}/ctranslate2.lock" RELEASE)
endif()

file(READ "${_vx_ct2_stamp}" _vx_ct2_libs)
file(READ "${VOXMERE_CTRANSLATE2_PREFIX}/voxmere-nlohmann-json-version.txt" _vx_ct2_json_version)
set(_vx_ct2_paths "")
foreach(l IN LISTS _vx_ct2_libs)
    list(APPEND _vx_ct2_paths "${VOXMERE_CTRANSLATE2_PREFIX}/${l}")
endforeach()
list(GET _vx_ct2_paths 0 _vx_ct2_main)

add_library(CTranslate2::ctranslate2 INTERFACE IMPORTED GLOBAL)
set_target_properties(CTranslate2::ctranslate2 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VOXMERE_CTRANSLATE2_PREFIX}/include")
find_package(Threads REQUIRED)
# Ruy's archives refer to each other in both directions.
target_link_libraries(CTranslate2::ctranslate2 INTERFACE
    "$<LINK_GROUP:RESCAN,${_vx_ct2_paths}>" Threads::Threads ${CMAKE_DL_LIBS})
if(VOXMERE_CTRANSLATE2_OPENMP STREQUAL "COMP")
    find_package(OpenMP REQUIRED COMPONENTS CXX)
    target_link_libraries(CTranslate2::ctranslate2 INTERFACE OpenMP::OpenMP_CXX)
endif()
if(VOXMERE_CTRANSLATE2_OPENBLAS)
    find_library(_vx_openblas openblas REQUIRED)
    target_link_libraries(CTranslate2::ctranslate2 INTERFACE "${_vx_openblas}")
endif()
set(ctranslate2_VERSION "${VOXMERE_CTRANSLATE2_VERSION} (built from source: ${VOXMERE_CTRANSLATE2_PREFIX})")
set(VOXMERE_CTRANSLATE2_JSON_VERSION "${_vx_ct2_json_version}")
