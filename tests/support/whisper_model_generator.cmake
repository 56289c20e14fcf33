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
# A file of this machine, also in a cross-build (whose find root is the target's sysroot).
find_file(VOXMERE_WHISPER_VOCABULARY whisper-multilingual.tiktoken
          PATHS "${PROJECT_SOURCE_DIR}/../shared/third_party"
                "${PROJECT_SOURCE_DIR}/../../shared/third_party"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "Whisper's multilingual BPE ranks (multilingual.tiktoken) for generated models")
# The generator needs NumPy.
if(VOXMERE_GENERATOR_PYTHON3 AND NOT DEFINED CACHE{VOXMERE_GENERATOR_HAS_NUMPY})
    execute_process(COMMAND "${VOXMERE_GENERATOR_PYTHON3}" -c "import numpy"
                    RESULT_VARIABLE _vx_numpy_rc OUTPUT_QUIET ERROR_QUIET)
    if(_vx_numpy_rc EQUAL 0)
        set(VOXMERE_GENERATOR_HAS_NUMPY ON CACHE INTERNAL "")
    endif()
endif()
# voxmere_whisper_model_generator_missing(<var>): <var> names what the generator lacks on this
# machine, empty when it can make models.
function(voxmere_whisper_model_generator_missing var)
    set(missing "")
    if(NOT VOXMERE_GENERATOR_PYTHON3)
        set(missing "no python3 for tests/support/make_whisper_model.py")
    elseif(NOT VOXMERE_GENERATOR_HAS_NUMPY)
        set(missing "no NumPy for ${VOXMERE_GENERATOR_PYTHON3} (python3-numpy)")
    elseif(NOT VOXMERE_WHISPER_VOCABULARY)
        set(missing "no whisper-multilingual.tiktoken in ../shared/third_party")
    endif()
    set(${var} "${missing}" PARENT_SCOPE)
endfunction()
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
