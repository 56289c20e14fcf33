// Our own converter from a Whisper checkpoint in the Transformers format to a CTranslate2
// model folder, so that a user needs neither Python nor PyTorch for a model that is published
// only that way.
//
// The source folder holds config.json (model_type "whisper"), model.safetensors or sharded
// safetensors with model.safetensors.index.json, tokenizer.json or vocab.json + merges.txt
// (+ added_tokens.json), and optionally generation_config.json and preprocessor_config.json.
// The target gets what CTranslate2's own converter writes with "--quantization float16":
// model.bin (every weight in float16; the engine quantises to int8 when it loads), config.json
// (alignment heads, language ids, suppress ids), the vocabulary (as vocabulary.txt, one token a
// line), and beside them tokenizer.json and preprocessor_config.json.
//
// Tensors are streamed from the safetensors files into model.bin a slice at a time, so memory
// stays at a few megabytes whatever the model's size. Everything is written into a temporary
// folder beside the target, which takes the target's name only when complete: a failed or
// interrupted conversion never leaves a half-written model under the target's name. A bad
// checkpoint (a missing tensor, a wrong shape, a truncated or lying safetensors file, an
// unknown dtype) is Error(ErrorKind::model) naming the file.
//
// Blocking; for the back-end thread that loads the model. Not for concurrent use on one target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace voxmere::model_store {

struct ConversionRequest {
    std::filesystem::path source;  // the Transformers checkpoint; only read
    std::filesystem::path target;  // created, or replaced as a whole when it exists
    // "modell atalakitasa N%", each time N changes; failures ignored.
    std::function<void(const std::string&)> on_progress;
    // Polled between slices; returning true stops the conversion (nothing is left behind).
    std::function<bool()> cancelled;
    // More files to put into the target with the model (name, content).
    std::map<std::string, std::string> extra_files;
};

// Whether dir holds a Transformers checkpoint in safetensors (config.json and
// model.safetensors or model.safetensors.index.json); its content is checked by the conversion.
bool is_transformers_checkpoint(const std::filesystem::path& dir);

void convert_whisper_checkpoint(const ConversionRequest& request);

// IEEE half precision from single precision, rounding to nearest even, as PyTorch does.
std::uint16_t float_to_half_bits(std::uint32_t float_bits);

}  // namespace voxmere::model_store
