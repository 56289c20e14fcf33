# The speech model, included by recognition/CMakeLists.txt: finding and downloading the model
# files (always built), and the CTranslate2 adapter, built only when the engine is found.
#
#   VOXMERE_WITH_CTRANSLATE2=AUTO  use CTranslate2 when find_package finds it (the default)
#                            ON    require it: configuring fails without it
#                            OFF   never use it; loading the model then says how to get it
set(VOXMERE_WITH_CTRANSLATE2 AUTO CACHE STRING "Build the CTranslate2 speech engine (AUTO, ON, OFF)")
set_property(CACHE VOXMERE_WITH_CTRANSLATE2 PROPERTY STRINGS AUTO ON OFF)
if(NOT VOXMERE_WITH_CTRANSLATE2 MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "VOXMERE_WITH_CTRANSLATE2 must be AUTO, ON or OFF, not "
                        "\"${VOXMERE_WITH_CTRANSLATE2}\"")
endif()

find_package(CURL REQUIRED)
target_sources(voxmere_recognition PRIVATE content_hash.cpp model_files.cpp model_download.cpp)
target_link_libraries(voxmere_recognition PRIVATE CURL::libcurl)

set(_voxmere_ct2 OFF)
if(NOT VOXMERE_WITH_CTRANSLATE2 STREQUAL "OFF")
    find_package(ctranslate2 CONFIG QUIET)
    if(TARGET CTranslate2::ctranslate2)
        set(_voxmere_ct2 ON)
    elseif(VOXMERE_WITH_CTRANSLATE2 STREQUAL "ON")
        message(FATAL_ERROR
            "VOXMERE_WITH_CTRANSLATE2 is ON but CTranslate2 was not found "
            "(find_package(ctranslate2 CONFIG) found no ctranslate2Config.cmake). Install it "
            "(build and install it, then pass -DCMAKE_PREFIX_PATH=<its install prefix>), "
            "or configure with -DVOXMERE_WITH_CTRANSLATE2=AUTO to build without speech "
            "recognition. See README.md, \"Building with the speech engine\".")
    endif()
endif()

if(_voxmere_ct2)
    message(STATUS "Speech engine: CTranslate2 ${ctranslate2_VERSION}")
    target_sources(voxmere_recognition PRIVATE ctranslate2_model.cpp)
    target_link_libraries(voxmere_recognition PRIVATE CTranslate2::ctranslate2)
    # ctranslate2_model.cpp provides default_model_loader().
    set(VOXMERE_RECOGNITION_HAS_LOADER ON)
else()
    message(STATUS "Speech engine: none (the program builds and runs, but cannot recognise speech)")
    target_sources(voxmere_recognition PRIVATE ctranslate2_model_absent.cpp)
endif()
set_property(GLOBAL PROPERTY VOXMERE_HAVE_CTRANSLATE2 ${_voxmere_ct2})
