# The random-weight Whisper models of tests and benchmarks (make_whisper_model.py beside this
# file). Included by the test and benchmark folders that generate one.
#
#   VOXMERE_WHISPER_VOCABULARY  Whisper's multilingual.tiktoken, looked for in the shared
#                               third-party folder beside the checkout (or beside its worktree
#                               folder); the generated tokenizer is built from it.
#
# voxmere_use_whisper_model_generator(<target>) gives the target the compile definitions
# VOXMERE_PYTHON3, VOXMERE_MODEL_GENERATOR and VOXMERE_WHISPER_VOCABULARY ("" when not found)
# that whisper_model_generator.hpp reads.
include_guard(GLOBAL)

# NumPy comes from Debian's python3-numpy, which serves the system interpreter only.
find_program(VOXMERE_GENERATOR_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VOXMERE_GENERATOR_PYTHON3)
    find_program(VOXMERE_GENERATOR_PYTHON3 NAMES python3)
endif()
find_file(VOXMERE_WHISPER_VOCABULARY whisper-multilingual.tiktoken
          PATHS "${PROJECT_SOURCE_DIR}/../shared/third_party"
                "${PROJECT_SOURCE_DIR}/../../shared/third_party"
          NO_DEFAULT_PATH
          DOC "Whisper's multilingual BPE ranks (multilingual.tiktoken) for generated models")
function(voxmere_use_whisper_model_generator target)
    set(vocabulary "${VOXMERE_WHISPER_VOCABULARY}")
    if(NOT vocabulary)
        set(vocabulary "")
    endif()
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
    target_compile_definitions(${target} PRIVATE
        VOXMERE_PYTHON3="${VOXMERE_GENERATOR_PYTHON3}"
        VOXMERE_MODEL_GENERATOR="${CMAKE_CURRENT_FUNCTION_LIST_DIR}/make_whisper_model.py"
        VOXMERE_WHISPER_VOCABULARY="${vocabulary}")
endfunction()
