# The speech engine, included by recognition/CMakeLists.txt: the CTranslate2 adapter, built only
# when the engine is found. The model's files come from model_store/.
#
#   VOXMERE_WITH_CTRANSLATE2=AUTO  an installed CTranslate2 when find_package finds one, else the
#                                  pinned source built by cmake/ctranslate2.cmake (the default)
#                            ON    the same (kept for existing build commands)
#                            OFF   no engine: loading the model then says how to get one
set(VOXMERE_WITH_CTRANSLATE2 AUTO CACHE STRING "Build the CTranslate2 speech engine (AUTO, ON, OFF)")
set_property(CACHE VOXMERE_WITH_CTRANSLATE2 PROPERTY STRINGS AUTO ON OFF)
if(NOT VOXMERE_WITH_CTRANSLATE2 MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "VOXMERE_WITH_CTRANSLATE2 must be AUTO, ON or OFF, not "
                        "\"${VOXMERE_WITH_CTRANSLATE2}\"")
endif()

set(_voxmere_ct2 OFF)
if(NOT VOXMERE_WITH_CTRANSLATE2 STREQUAL "OFF")
    # An installed engine first (CMAKE_PREFIX_PATH); else the pinned source, built once.
    find_package(ctranslate2 CONFIG QUIET)
    if(NOT TARGET CTranslate2::ctranslate2)
        include(ctranslate2)
    endif()
    set(_voxmere_ct2 ON)
    if(VOXMERE_CTRANSLATE2_JSON_VERSION AND nlohmann_json_VERSION AND
       NOT VOXMERE_CTRANSLATE2_JSON_VERSION VERSION_EQUAL nlohmann_json_VERSION)
        # The engine's headers use nlohmann::json in its model class: both sides must agree.
        message(FATAL_ERROR "CTranslate2 was built with nlohmann/json "
                            "${VOXMERE_CTRANSLATE2_JSON_VERSION}, Voxmere with "
                            "${nlohmann_json_VERSION}; they must be the same version")
    endif()
endif()

if(_voxmere_ct2)
    message(STATUS "Speech engine: CTranslate2 ${ctranslate2_VERSION}")
    set(vx_adapter ctranslate2_model.cpp)
    voxmere_os_sources(vx_adapter heap_release)
    target_sources(voxmere_recognition PRIVATE ${vx_adapter})
    target_link_libraries(voxmere_recognition PRIVATE CTranslate2::ctranslate2)
    # ctranslate2_model.cpp provides default_model_loader().
    set(VOXMERE_RECOGNITION_HAS_LOADER ON)
else()
    message(STATUS "Speech engine: none (VOXMERE_WITH_CTRANSLATE2=OFF: the program builds and runs, but cannot recognise speech)")
    target_sources(voxmere_recognition PRIVATE ctranslate2_model_absent.cpp)
endif()
set_property(GLOBAL PROPERTY VOXMERE_HAVE_CTRANSLATE2 ${_voxmere_ct2})
