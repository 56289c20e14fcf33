// Runs make_whisper_model.py (see whisper_model_generator.cmake for the definitions it needs).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "os_test_support.hpp"

namespace voxmere::testing {

// Whether the vocabulary that generated models are built from was found by the build.
inline bool whisper_vocabulary_found() {
    return std::string(VOXMERE_WHISPER_VOCABULARY).size() > 0 &&
           std::filesystem::is_regular_file(VOXMERE_WHISPER_VOCABULARY);
}

// Why this test program cannot generate models, or "" when it can: the generator is a Python
// program with NumPy, which runs on Linux only, and needs the vocabulary.
inline std::string why_no_generated_models() {
    if (!linux_tools_available())
        return "the model generator (Debian's python3 with python3-numpy) runs on Linux only";
    if (!whisper_vocabulary_found())
        return "whisper-multilingual.tiktoken was not found by the build";
    return "";
}

// Writes a random-weight Whisper model (model.bin, config.json, vocabulary.txt,
// tokenizer.json) into dir; extra_args go to the generator as they are (e.g. "--size small").
// Throws with the generator's output when it fails.
inline void make_whisper_model(const std::filesystem::path& dir,
                               const std::string& extra_args = "") {
    if (!whisper_vocabulary_found())
        throw std::runtime_error("whisper-multilingual.tiktoken was not found by the build");
    std::filesystem::create_directories(dir);
    const std::filesystem::path log = dir / "generator.log";
    const std::string command = std::string("'") + VOXMERE_PYTHON3 + "' '" +
                                VOXMERE_MODEL_GENERATOR + "' --vocabulary '" +
                                VOXMERE_WHISPER_VOCABULARY + "' --output '" + dir.string() + "' " +
                                extra_args + " >'" + log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::ifstream in(log);
        std::ostringstream text;
        text << in.rdbuf();
        throw std::runtime_error("make_whisper_model.py failed: " + text.str());
    }
    std::filesystem::remove(log);
}

}  // namespace voxmere::testing
