// A tiny Whisper checkpoint in the Transformers format, written by the tests themselves: two
// encoder and two decoder layers of width 8, random weights, a vocabulary of 20 tokens with
// Whisper's special tokens, config.json, generation_config.json and tokenizer.json.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "voxmere/whisper_converter.hpp"

namespace voxmere::testing {

// Builds a small but complete checkpoint folder on disk for the converter tests, and lets a test
// vary or spoil it. The TINY constants feed both the tensor shapes and config.json, so the two
// agree unless a test overrides a shape. write_checkpoint takes those shapes, draws the values,
// encodes them in the chosen dtype, spreads them over the safetensors files and then adds the JSON
// and tokenizer files. The float values come back in a Checkpoint, against which a test can
// compare converted output.
struct CheckpointOptions {
    std::string dtype = "F32";  // of every weight: F32, F16 or BF16
    // Values that every dtype holds exactly (multiples of 1/64), so that the dtypes agree.
    bool exact = false;
    int shards = 1;                   // more than 1: model-0000N-of-0000M.safetensors and the index
    std::set<std::string> leave_out;  // tensor names
    std::map<std::string, std::vector<std::uint64_t>> shapes;  // tensors of another shape
    // Changes the header of each safetensors file (shard number) before it is written.
    std::function<void(nlohmann::json&, int)> edit_header;
    bool tokenizer_json = true;  // else vocab.json, merges.txt and added_tokens.json
};

// Also lists the tensors named in leave_out, and holds the floats as drawn, before encode_values
// narrows them to a 16-bit dtype.
struct Checkpoint {
    std::map<std::string, std::vector<std::uint64_t>> shapes;  // every tensor the model has
    std::map<std::string, std::vector<float>> values;
};

// The width must stay divisible by the head count (8 / 2 = 4 per head). The vocabulary size is 3
// above the 20 entries of tiny_tokens, which leaves ids 20 to 22 without a token in the tokenizer
// files.
inline constexpr int TINY_D = 8, TINY_LAYERS = 2, TINY_HEADS = 2, TINY_FFN = 16, TINY_MELS = 4,
                     TINY_VOCAB = 23, TINY_SOURCE_POSITIONS = 6, TINY_TARGET_POSITIONS = 5;

// A token's position is its id: "ab" is 7, "<|en|>" is 12. The literals after \xA0 are split
// because a hex escape runs on through hex digits and would swallow the "a" or "b".
inline std::vector<std::string> tiny_tokens() {
    return {"a",
            "b",
            "c",
            "d",
            "e",
            "\xC4\xA0"
            "a",
            "\xC4\xA0"
            "b",
            "ab",
            "ba",
            "\xC3\xA1",
            "<|endoftext|>",
            "<|startoftranscript|>",
            "<|en|>",
            "<|hu|>",
            "<|translate|>",
            "<|transcribe|>",
            "<|startoflm|>",
            "<|startofprev|>",
            "<|nospeech|>",
            "<|notimestamps|>"};
}
// Splits tiny_tokens into ordinary and added tokens. A new ordinary token shifts this index and
// the ids written out by hand in generation_config.json.
inline constexpr int TINY_FIRST_SPECIAL = 10;

inline std::map<std::string, std::vector<std::uint64_t>> tiny_shapes() {
    const std::uint64_t d = TINY_D, f = TINY_FFN;
    std::map<std::string, std::vector<std::uint64_t>> s;
    // Convolution weights are laid out as output channels, input channels, kernel width.
    s["model.encoder.conv1.weight"] = {d, TINY_MELS, 3};
    s["model.encoder.conv1.bias"] = {d};
    s["model.encoder.conv2.weight"] = {d, d, 3};
    s["model.encoder.conv2.bias"] = {d};
    s["model.encoder.embed_positions.weight"] = {TINY_SOURCE_POSITIONS, d};
    s["model.decoder.embed_positions.weight"] = {TINY_TARGET_POSITIONS, d};
    s["model.decoder.embed_tokens.weight"] = {TINY_VOCAB, d};
    for (const char* side : {"encoder", "decoder"}) {
        const std::string top = std::string("model.") + side;
        s[top + ".layer_norm.weight"] = {d};
        s[top + ".layer_norm.bias"] = {d};
        for (int i = 0; i < TINY_LAYERS; ++i) {
            const std::string l = top + ".layers." + std::to_string(i);
            std::vector<std::string> attentions = {l + ".self_attn"};
            // Wrapped in std::string because == on two char pointers would compare addresses, not
            // text.
            if (std::string(side) == "decoder") attentions.push_back(l + ".encoder_attn");
            for (const auto& a : attentions) {
                for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
                    s[a + "." + p + ".weight"] = {d, d};
                    // Whisper's key projection has no bias, so the converter has to fill that part
                    // of a stacked bias with zeros.
                    if (std::string(p) != "k_proj") s[a + "." + p + ".bias"] = {d};
                }
                // Joined with an underscore, not a dot: the norm sits beside the attention block,
                // as in "layers.0.self_attn_layer_norm.weight".
                s[a + "_layer_norm.weight"] = {d};
                s[a + "_layer_norm.bias"] = {d};
            }
            s[l + ".fc1.weight"] = {f, d};
            s[l + ".fc1.bias"] = {f};
            s[l + ".fc2.weight"] = {d, f};
            s[l + ".fc2.bias"] = {d};
            s[l + ".final_layer_norm.weight"] = {d};
            s[l + ".final_layer_norm.bias"] = {d};
        }
    }
    return s;
}

// Appends the values in the host's byte order, which must be little-endian to match safetensors. A
// dtype other than F32 or F16 is written as BF16.
inline std::string encode_values(const std::vector<float>& values, const std::string& dtype) {
    std::string out;
    for (float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        if (dtype == "F32") {
            out.append(reinterpret_cast<const char*>(&bits), 4);
        } else {
            // BF16 is the upper half of the float32 bits, cut off without rounding: 1.0f is
            // 0x3F800000 and becomes 0x3F80.
            const std::uint16_t half = dtype == "F16" ? model_store::float_to_half_bits(bits)
                                                      : static_cast<std::uint16_t>(bits >> 16);
            out.append(reinterpret_cast<const char*>(&half), 2);
        }
    }
    return out;
}

inline std::string config_json() {
    return nlohmann::json{{"model_type", "whisper"},
                          {"architectures", {"WhisperForConditionalGeneration"}},
                          {"d_model", TINY_D},
                          {"encoder_layers", TINY_LAYERS},
                          {"decoder_layers", TINY_LAYERS},
                          {"encoder_attention_heads", TINY_HEADS},
                          {"decoder_attention_heads", TINY_HEADS},
                          {"encoder_ffn_dim", TINY_FFN},
                          {"decoder_ffn_dim", TINY_FFN},
                          {"num_mel_bins", TINY_MELS},
                          {"vocab_size", TINY_VOCAB},
                          {"max_source_positions", TINY_SOURCE_POSITIONS},
                          {"max_target_positions", TINY_TARGET_POSITIONS},
                          {"torch_dtype", "float32"}}
        .dump(2);
}

// Writes the checkpoint into dir and returns what it holds.
inline Checkpoint write_checkpoint(const std::filesystem::path& dir,
                                   const CheckpointOptions& options = {}) {
    namespace fs = std::filesystem;
    using nlohmann::json;
    Checkpoint ckpt;
    ckpt.shapes = tiny_shapes();
    // Applied before the values are drawn, so the data has the size of the overriding shape and
    // the file stays consistent in itself.
    for (const auto& [name, shape] : options.shapes) ckpt.shapes[name] = shape;
    // The fixed seed and the map's sorted order give equal values on each call with the same
    // shapes and the same exact setting.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<std::pair<std::string, std::string>> tensors;  // name, bytes
    for (const auto& [name, shape] : ckpt.shapes) {
        std::uint64_t n = 1;
        for (auto dim : shape) n *= dim;
        std::vector<float> values(n);
        // The exact branch draws k from -127 to 127 and stores k / 64, at most 127 / 64 =
        // 1.984375. That needs 7 significant bits, and BF16 keeps 8, so no dtype loses any.
        for (auto& v : values)
            v = options.exact ? static_cast<float>(static_cast<int>(gen() % 255) - 127) / 64.0f
                              : uniform(gen);
        ckpt.values[name] = values;
        // Skipped only after its values are drawn, so leaving a tensor out does not change those
        // of the tensors after it.
        if (options.leave_out.count(name)) continue;
        tensors.emplace_back(name, encode_values(values, options.dtype));
    }
    fs::create_directories(dir);
    json weight_map = json::object();
    const int shards = std::max(1, options.shards);
    for (int shard = 0; shard < shards; ++shard) {
        // The zero padding is fixed, so the names keep five digits only up to 9 shards.
        const std::string file = shards == 1
                                     ? "model.safetensors"
                                     : "model-0000" + std::to_string(shard + 1) + "-of-0000" +
                                           std::to_string(shards) + ".safetensors";
        json header = {{"__metadata__", {{"format", "pt"}}}};
        std::string data;
        // Deals the tensors out in turn: with 3 shards, the first file gets tensors 0, 3, 6 and so
        // on.
        for (std::size_t i = shard; i < tensors.size(); i += shards) {
            const auto& [name, bytes] = tensors[i];
            // Offsets count from the end of the header, with the end exclusive, so they must be
            // taken before data grows. In a single F32 file the first tensor, 5 x 8 decoder
            // positions, gets 0 to 160.
            header[name] = {{"dtype", options.dtype},
                            {"shape", ckpt.shapes[name]},
                            {"data_offsets", {data.size(), data.size() + bytes.size()}}};
            data += bytes;
            weight_map[name] = file;
        }
        // Runs once the offsets are final and before the header is serialised, so an edit can make
        // the header contradict the data. The shard number starts at 0.
        if (options.edit_header) options.edit_header(header, shard);
        // Trailing spaces are still valid JSON and bring the data to an 8-byte boundary.
        std::string text = header.dump();
        while (text.size() % 8) text += ' ';
        std::string out(8, '\0');
        // Taken after the padding, since the length must include it. It is stored as 8
        // little-endian bytes: 300 gives 2C 01 and six zeros.
        std::uint64_t n = text.size();
        for (int b = 0; b < 8; ++b) out[b] = static_cast<char>((n >> (8 * b)) & 0xFF);
        write_file(dir / file, out + text + data);
    }
    if (shards > 1)
        write_file(dir / "model.safetensors.index.json",
                   json{{"metadata", {{"total_size", 0}}}, {"weight_map", weight_map}}.dump(2));
    write_file(dir / "config.json", config_json());
    write_file(dir / "generation_config.json",
               json{{"lang_to_id", {{"<|hu|>", 13}, {"<|en|>", 12}}},
                    {"suppress_tokens", {1, 2}},
                    {"begin_suppress_tokens", {20, 10}}}
                   .dump(2));
    json vocab = json::object(), added = json::object();
    const auto tokens = tiny_tokens();
    // Ids 0 to 9 go to the vocabulary, 10 to 19 to the added tokens.
    for (int i = 0; i < static_cast<int>(tokens.size()); ++i)
        (i < TINY_FIRST_SPECIAL ? vocab : added)[tokens[i]] = i;
    // Each merge must yield a token of the vocabulary, here "ab" and "ba". merges.txt below
    // repeats the list by hand, so change both together.
    const std::vector<std::string> merges = {"a b", "b a"};
    if (options.tokenizer_json) {
        json added_list = json::array();
        // Iterates by token text, not by id: "<|endoftext|>" (10) is followed by "<|en|>" (12).
        for (const auto& [token, id] : added.items())
            added_list.push_back({{"id", id}, {"content", token}, {"special", true}});
        write_file(dir / "tokenizer.json",
                   json{{"version", "1.0"},
                        {"added_tokens", added_list},
                        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}
                       .dump());
    } else {
        write_file(dir / "vocab.json", vocab.dump());
        write_file(dir / "added_tokens.json", added.dump());
        write_file(dir / "merges.txt", "#version: 0.2\na b\nb a\n");
    }
    return ckpt;
}

}  // namespace voxmere::testing
