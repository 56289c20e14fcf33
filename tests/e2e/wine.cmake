# The whole Windows program under Wine: voxmere.exe with the tiny generated model, on a private
# X server, Wine prefix and PulseAudio capture device fed with Hungarian speech, dictating into
# a window of the test's own (run_wine_e2e.py). Labels win32, e2e and engine (the real speech
# engine).

add_executable(voxmere_e2e_window recording_window_win32.cpp)
set_target_properties(voxmere_e2e_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
target_link_libraries(voxmere_e2e_window PRIVATE voxmere_common voxmere_warnings user32)
if(MINGW)
    target_link_options(voxmere_e2e_window PRIVATE -municode)
endif()

# Only the cross-build of the complete program runs it: the test drives Wine, Xvfb and
# PulseAudio from this machine.
if(NOT CMAKE_CROSSCOMPILING OR NOT TARGET voxmere OR NOT TARGET voxmere-transcribe)
    return()
endif()
get_property(vx_have_ct2 GLOBAL PROPERTY VOXMERE_HAVE_CTRANSLATE2)
if(NOT vx_have_ct2)
    voxmere_test_unavailable("End-to-end run under Wine (built without the speech engine)")
    return()
endif()
include("${PROJECT_SOURCE_DIR}/tests/support/whisper_model_generator.cmake")
voxmere_whisper_model_generator_missing(vx_missing)
if(vx_missing)
    voxmere_test_unavailable("End-to-end run under Wine (${vx_missing})")
    return()
endif()

# Debian's interpreter (the generator's): it has NumPy, for the model and for comparing the
# recording with the speech.
add_test(NAME wine_e2e_dictation
         COMMAND "${VOXMERE_GENERATOR_PYTHON3}" "${CMAKE_CURRENT_SOURCE_DIR}/run_wine_e2e.py"
                 --bin "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
                 --window $<TARGET_FILE:voxmere_e2e_window>
                 --model-generator "${PROJECT_SOURCE_DIR}/tests/support/make_whisper_model.py"
                 --vocabulary "${VOXMERE_WHISPER_VOCABULARY}"
                 --artifacts "${CMAKE_BINARY_DIR}/e2e-artifacts")
set_tests_properties(wine_e2e_dictation PROPERTIES LABELS "win32;e2e;engine" TIMEOUT 600)
