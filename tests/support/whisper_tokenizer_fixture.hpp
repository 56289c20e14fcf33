// A tiny Whisper tokenizer for tests and benchmarks: ids 0..255 are byte-level stand-ins of the
// 256 bytes (no merges), so a text's ids are its UTF-8 bytes; the special tokens follow.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace voxmere::testing {

constexpr int EOT = 256, SOT = 257, SOT_PREV = 258, HU = 259, TRANSCRIBE = 260, NO_TS = 261;
constexpr int TS0 = 262;

// The tokenizer.json text; list_timestamps adds "<|0.00|>" at TS0.
inline std::string byte_level_tokenizer_json(bool list_timestamps = true) {
    nlohmann::json vocab = nlohmann::json::object();
    int next = 0;
    for (int b = 0; b < 256; ++b) {
        const bool direct = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        const char32_t c = direct ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
        std::string s;
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else {
            s.push_back(static_cast<char>(0xC0 | (c >> 6)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        vocab[s] = b;
    }
    nlohmann::json added = nlohmann::json::array();
    const std::vector<std::pair<const char*, int>> specials = {
        {"<|endoftext|>", EOT}, {"<|startoftranscript|>", SOT}, {"<|startofprev|>", SOT_PREV},
        {"<|hu|>", HU},         {"<|transcribe|>", TRANSCRIBE}, {"<|notimestamps|>", NO_TS}};
    for (auto [content, id] : specials) added.push_back({{"id", id}, {"content", content}});
    if (list_timestamps) added.push_back({{"id", TS0}, {"content", "<|0.00|>"}});
    return nlohmann::json{
        {"added_tokens", added},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}}
        .dump();
}

}  // namespace voxmere::testing
