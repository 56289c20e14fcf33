# cmake -DINPUT=<weights> -DOUTPUT=<file.cpp> -P embed_silero_vad.cmake
# Writes the weights' bytes as the definition of SILERO_VAD_WEIGHTS (silero_vad_weights.hpp).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
# 32 bytes a line, then each byte as 0xNN.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT}; do not edit.\n"
     "#include <cstddef>\n\n#include \"silero_vad_weights.hpp\"\n\n"
     "namespace voxmere::recognition {\n\n"
     "alignas(16) const unsigned char SILERO_VAD_WEIGHTS[] = {\n${bytes}\n};\n"
     "const std::size_t SILERO_VAD_WEIGHTS_SIZE = ${size};\n\n"
     "}  // namespace voxmere::recognition\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
