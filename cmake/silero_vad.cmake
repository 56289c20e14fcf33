# The Silero VAD v6 weights that the voice-activity filter runs on, built into the programs so
# that nothing is downloaded at run time. Included by recognition/CMakeLists.txt.
#
# Where the weights come from: VOXMERE_SILERO_VAD_DIR when set (a folder with
# silero_vad_16k.safetensors and LICENSE); else the shared third-party folder beside the checkout
# (or beside its worktree's folder); else upstream at the pinned tag, downloaded once into the
# build tree. Either way both files are checked against their SHA-256 before they are used.
#
# voxmere_embed_silero_vad(<target>) adds the generated source with the weights' bytes to the
# target. The license is copied to <build>/licenses/silero-vad/LICENSE for the packages.
include_guard(GLOBAL)

set(VOXMERE_SILERO_VAD_TAG v6.2.1)
set(VOXMERE_SILERO_VAD_COMMIT 7e30209a3e901f9842f81b225f3e93d8199902b1)
set(VOXMERE_SILERO_VAD_SHA256 c59271c284ae9c8335d795d60e0bfdb71aaaceec578d9bd9ffc1b8153c319ea1)
set(VOXMERE_SILERO_VAD_LICENSE_SHA256
    2e63e9a38b6e8fc0c7bc37ce174caca1862870856c6daf5697cfb785e925520b)
set(_vx_vad_upstream
    "https://raw.githubusercontent.com/snakers4/silero-vad/${VOXMERE_SILERO_VAD_COMMIT}")

set(VOXMERE_SILERO_VAD_DIR "$ENV{VOXMERE_SILERO_VAD_DIR}" CACHE PATH
    "Folder with Silero VAD ${VOXMERE_SILERO_VAD_TAG}'s silero_vad_16k.safetensors and LICENSE (empty: the shared third-party folder, else upstream)")

function(_vx_vad_check file expected)
    file(SHA256 "${file}" actual)
    if(NOT actual STREQUAL expected)
        message(FATAL_ERROR "Silero VAD: ${file} has SHA-256 ${actual}, expected ${expected}; "
                            "not used")
    endif()
endfunction()

set(_vx_vad_dir "${VOXMERE_SILERO_VAD_DIR}")
if(NOT _vx_vad_dir)
    foreach(candidate "${PROJECT_SOURCE_DIR}/../shared/third_party/silero-vad-6.2.1"
                      "${PROJECT_SOURCE_DIR}/../../shared/third_party/silero-vad-6.2.1")
        if(EXISTS "${candidate}/silero_vad_16k.safetensors" AND EXISTS "${candidate}/LICENSE")
            get_filename_component(_vx_vad_dir "${candidate}" ABSOLUTE)
            break()
        endif()
    endforeach()
endif()
if(NOT _vx_vad_dir)
    set(_vx_vad_dir "${CMAKE_BINARY_DIR}/_deps/silero-vad-${VOXMERE_SILERO_VAD_TAG}")
    foreach(pair "silero_vad_16k.safetensors|src/silero_vad/data/silero_vad_16k.safetensors|${VOXMERE_SILERO_VAD_SHA256}"
                 "LICENSE|LICENSE|${VOXMERE_SILERO_VAD_LICENSE_SHA256}")
        string(REPLACE "|" ";" pair "${pair}")
        list(GET pair 0 name)
        list(GET pair 1 path)
        list(GET pair 2 hash)
        if(NOT EXISTS "${_vx_vad_dir}/${name}")
            message(STATUS "Silero VAD: downloading ${name} of ${VOXMERE_SILERO_VAD_TAG}")
            file(DOWNLOAD "${_vx_vad_upstream}/${path}" "${_vx_vad_dir}/${name}.partial"
                 EXPECTED_HASH SHA256=${hash} STATUS status TLS_VERIFY ON)
            list(GET status 0 code)
            if(NOT code EQUAL 0)
                file(REMOVE "${_vx_vad_dir}/${name}.partial")
                message(FATAL_ERROR "Silero VAD: downloading ${_vx_vad_upstream}/${path} failed: "
                                    "${status}. Set VOXMERE_SILERO_VAD_DIR to a folder with the "
                                    "file.")
            endif()
            file(RENAME "${_vx_vad_dir}/${name}.partial" "${_vx_vad_dir}/${name}")
        endif()
    endforeach()
endif()
set(VOXMERE_SILERO_VAD_WEIGHTS "${_vx_vad_dir}/silero_vad_16k.safetensors")
# The reference test reads the same file.
set_property(GLOBAL PROPERTY VOXMERE_SILERO_VAD_WEIGHTS "${VOXMERE_SILERO_VAD_WEIGHTS}")
_vx_vad_check("${VOXMERE_SILERO_VAD_WEIGHTS}" "${VOXMERE_SILERO_VAD_SHA256}")
_vx_vad_check("${_vx_vad_dir}/LICENSE" "${VOXMERE_SILERO_VAD_LICENSE_SHA256}")
configure_file("${_vx_vad_dir}/LICENSE" "${CMAKE_BINARY_DIR}/licenses/silero-vad/LICENSE" COPYONLY)
message(STATUS "Voice filter: Silero VAD ${VOXMERE_SILERO_VAD_TAG} (${VOXMERE_SILERO_VAD_WEIGHTS})")

function(voxmere_embed_silero_vad target)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/silero_vad_weights.cpp")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND "${CMAKE_COMMAND}" "-DINPUT=${VOXMERE_SILERO_VAD_WEIGHTS}" "-DOUTPUT=${out}"
                -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_silero_vad.cmake"
        DEPENDS "${VOXMERE_SILERO_VAD_WEIGHTS}"
                "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_silero_vad.cmake"
        COMMENT "Embedding the Silero VAD weights"
        VERBATIM)
    target_sources(${target} PRIVATE "${out}")
endfunction()
