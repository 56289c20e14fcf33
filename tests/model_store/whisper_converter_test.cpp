// The Transformers-to-CTranslate2 converter, on tiny checkpoints that the tests write.
// (The comparison with CTranslate2's own converter on real weights is the hub test.)
#include "voxmere/whisper_converter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "whisper_checkpoint.hpp"

namespace voxmere::model_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using voxmere::testing::Checkpoint;
using voxmere::testing::CheckpointOptions;
using voxmere::testing::read_file;
using voxmere::testing::TempDir;
using voxmere::testing::write_checkpoint;
using voxmere::testing::write_file;

// model.bin read back, as CTranslate2 reads it.
struct ModelBin {
    struct Var {
        int dtype = -1;
        std::vector<std::uint32_t> shape;
        std::string bytes;
    };
    std::uint32_t version = 0, revision = 0;
    std::string spec_name;
    std::vector<std::string> order;
    std::map<std::string, Var> vars;
    std::map<std::string, std::string> aliases;

    explicit ModelBin(const std::string& data) {
        std::size_t at = 0;
        auto take = [&](std::size_t n) {
            if (at + n > data.size()) throw std::runtime_error("model.bin ends early");
            std::string s = data.substr(at, n);
            at += n;
            return s;
        };
        auto u32 = [&] {
            std::uint32_t v;
            std::memcpy(&v, take(4).data(), 4);
            return v;
        };
        auto u8 = [&] { return static_cast<unsigned char>(take(1)[0]); };
        auto str = [&] {
            std::uint16_t n;
            std::memcpy(&n, take(2).data(), 2);
            std::string s = take(n);
            if (s.back() != '\0') throw std::runtime_error("string without its NUL");
            s.pop_back();
            return s;
        };
        version = u32();
        spec_name = str();
        revision = u32();
        for (std::uint32_t n = u32(); n--;) {
            const std::string name = str();
            Var v;
            for (int rank = u8(); rank--;) v.shape.push_back(u32());
            v.dtype = u8();
            v.bytes = take(u32());
            order.push_back(name);
            vars[name] = v;
        }
        for (std::uint32_t n = u32(); n--;) {
            const std::string alias = str();
            aliases[alias] = str();
        }
        if (at != data.size()) throw std::runtime_error("bytes after the aliases");
    }
};

std::string halves(const std::vector<const std::vector<float>*>& parts) {
    std::string out;
    for (const auto* p : parts) out += voxmere::testing::encode_values(*p, "F16");
    return out;
}

class Converter : public ::testing::Test {
  protected:
    std::vector<std::string> convert(const fs::path& source) {
        std::vector<std::string> progress;
        convert_whisper_checkpoint(
            {source, target_, [&](const std::string& p) { progress.push_back(p); }, {}, {}});
        return progress;
    }
    // Names in the target's folder, for seeing what a conversion left behind.
    std::vector<std::string> models_listing() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tmp_.path() / "models", ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir tmp_{"vx-conv"};
    fs::path source_ = tmp_.path() / "checkpoint";
    fs::path target_ = tmp_.path() / "models" / "tiny";
};

// The layout CTranslate2 loads: names in order, projections stacked q, k, v with zeros for
// the key's missing bias, every weight in float16, the output projection an alias of the
// embeddings, the scalars that WhisperSpec names; config.json and the vocabulary as its
// converter writes them. A mistake in any of these makes the engine refuse the model or
// decode garbage.
TEST_F(Converter, WritesTheCTranslate2LayoutOfEveryTensor) {
    const Checkpoint ckpt = write_checkpoint(source_);
    const auto progress = convert(source_);

    const ModelBin bin(read_file(target_ / "model.bin"));
    EXPECT_EQ(bin.version, 6u);
    EXPECT_EQ(bin.spec_name, "WhisperSpec");
    EXPECT_EQ(bin.revision, 3u);
    EXPECT_TRUE(std::is_sorted(bin.order.begin(), bin.order.end()));
    EXPECT_EQ(bin.aliases, (std::map<std::string, std::string>{
                               {"decoder/projection/weight", "decoder/embeddings/weight"}}));
    // Encoder: 2 convolutions × 2, positions, final norm × 2, heads; 12 a layer. Decoder: 10
    // scalars, embeddings, positions, final norm × 2; 20 a layer.
    EXPECT_EQ(bin.vars.size(), 8u + 2 * 12 + 14 + 2 * 20);

    auto v = [&](const std::string& n) -> const std::vector<float>* { return &ckpt.values.at(n); };
    const std::vector<float> zeros(testing::TINY_D, 0.0f);
    const std::string self = "model.decoder.layers.1.self_attn.";
    const auto& qkv = bin.vars.at("decoder/layer_1/self_attention/linear_0/weight");
    EXPECT_EQ(qkv.dtype, 4);
    EXPECT_EQ(qkv.shape, (std::vector<std::uint32_t>{24, 8}));
    EXPECT_EQ(qkv.bytes, halves({v(self + "q_proj.weight"), v(self + "k_proj.weight"),
                                 v(self + "v_proj.weight")}));
    EXPECT_EQ(bin.vars.at("decoder/layer_1/self_attention/linear_0/bias").bytes,
              halves({v(self + "q_proj.bias"), &zeros, v(self + "v_proj.bias")}));
    const std::string cross = "model.decoder.layers.0.encoder_attn.";
    EXPECT_EQ(bin.vars.at("decoder/layer_0/attention/linear_0/bias").bytes,
              halves({v(cross + "q_proj.bias")}));
    EXPECT_EQ(bin.vars.at("decoder/layer_0/attention/linear_1/weight").bytes,
              halves({v(cross + "k_proj.weight"), v(cross + "v_proj.weight")}));
    EXPECT_EQ(bin.vars.at("decoder/layer_0/attention/linear_1/bias").bytes,
              halves({&zeros, v(cross + "v_proj.bias")}));
    EXPECT_EQ(bin.vars.at("decoder/layer_0/attention/linear_2/weight").bytes,
              halves({v(cross + "out_proj.weight")}));
    EXPECT_EQ(bin.vars.at("encoder/layer_1/ffn/layer_norm/gamma").bytes,
              halves({v("model.encoder.layers.1.final_layer_norm.weight")}));
    const auto& conv = bin.vars.at("encoder/conv1/weight");
    EXPECT_EQ(conv.shape, (std::vector<std::uint32_t>{8, 4, 3}));
    EXPECT_EQ(conv.bytes, halves({v("model.encoder.conv1.weight")}));
    EXPECT_EQ(bin.vars.at("encoder/position_encodings/encodings").bytes,
              halves({v("model.encoder.embed_positions.weight")}));

    auto scalar = [&](const std::string& name, int dtype, int value) {
        const auto& s = bin.vars.at(name);
        EXPECT_EQ(s.dtype, dtype) << name;
        EXPECT_TRUE(s.shape.empty()) << name;
        const int got =
            s.bytes.size() == 1
                ? static_cast<signed char>(s.bytes[0])
                : static_cast<std::int16_t>(static_cast<unsigned char>(s.bytes[0]) |
                                            (static_cast<unsigned char>(s.bytes[1]) << 8));
        EXPECT_EQ(got, value) << name;
    };
    scalar("encoder/num_heads", 2, 2);
    scalar("decoder/num_heads", 2, 2);
    scalar("decoder/activation", 1, 3);
    scalar("decoder/pre_norm", 1, 1);
    scalar("decoder/scale_embeddings", 1, 0);
    scalar("decoder/alignment_layer", 2, -1);

    // Alignment heads: the last half of the decoder's layers when the checkpoint names none.
    EXPECT_EQ(read_file(target_ / "config.json"),
              json::parse(R"({"alignment_heads": [[1, 0], [1, 1]], "lang_ids": [12, 13],
                              "suppress_ids": [1, 2], "suppress_ids_begin": [20, 10]})")
                      .dump(2) +
                  "\n");
    std::string vocabulary;
    for (const auto& t : testing::tiny_tokens()) vocabulary += t + "\n";
    EXPECT_EQ(read_file(target_ / "vocabulary.txt"), vocabulary + "<|0.00|>\n<|0.02|>\n<|0.04|>\n");
    EXPECT_EQ(read_file(target_ / "tokenizer.json"), read_file(source_ / "tokenizer.json"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "modell atalakitasa 0%");
    EXPECT_EQ(progress.back(), "modell atalakitasa 100%");
    EXPECT_THAT(models_listing(), ::testing::ElementsAre("tiny"));
}

// Rounding to nearest even, with subnormals, overflow and signs, as PyTorch's float16 cast:
// a different rounding changes model.bin's bytes.
TEST(HalfPrecision, RoundsToNearestEven) {
    struct Case {
        std::uint32_t in;
        std::uint16_t out;
    };
    const Case cases[] = {
        {0x00000000, 0x0000}, {0x80000000, 0x8000},  // zeros keep their sign
        {0x3F800000, 0x3C00}, {0xC0000000, 0xC000},  // 1, -2
        {0x3F801000, 0x3C00},                        // 1 + 2^-11: a tie, to even (down)
        {0x3F803000, 0x3C02},                        // 1 + 3·2^-11: a tie, to even (up)
        {0x3F801001, 0x3C01},                        // just past the tie: up
        {0x477FE000, 0x7BFF}, {0x477FEFFF, 0x7BFF},  // 65504, the largest half
        {0x477FF000, 0x7C00}, {0x7F800000, 0x7C00},  // the midpoint to 65536 and +inf: inf
        {0x38800000, 0x0400},                        // 2^-14, the smallest normal
        {0x387FC000, 0x03FF},                        // just below: the largest subnormal
        {0x33800000, 0x0001},                        // 2^-24, the smallest subnormal
        {0x33000000, 0x0000}, {0x33000001, 0x0001},  // 2^-25: a tie to 0; past it: up
        {0x33C00000, 0x0002},                        // 1.5·2^-24: a tie, to even (up)
        {0x00000001, 0x0000},                        // a float subnormal: zero
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_half_bits(c.in), c.out) << std::hex << c.in;
    EXPECT_EQ(float_to_half_bits(0x7FC00000) & 0x7C00, 0x7C00);  // NaN stays NaN
    EXPECT_NE(float_to_half_bits(0x7FC00000) & 0x03FF, 0);
}

// The same weights stored as float32, float16 or bfloat16, in one file or in shards, make
// the same model.bin; the tokenizer made from vocab.json and merges.txt gives the same
// vocabulary.
TEST_F(Converter, DtypesShardsAndTokenizerFilesGiveTheSameModel) {
    write_checkpoint(source_, {.exact = true});
    convert(source_);
    const std::string model = read_file(target_ / "model.bin");
    const std::string vocabulary = read_file(target_ / "vocabulary.txt");
    struct Case {
        const char* what;
        CheckpointOptions options;
    };
    const Case cases[] = {{"F16", {.dtype = "F16", .exact = true}},
                          {"BF16", {.dtype = "BF16", .exact = true}},
                          {"3 shards", {.exact = true, .shards = 3}},
                          {"vocab.json", {.exact = true, .tokenizer_json = false}}};
    for (const auto& c : cases) {
        const fs::path dir = tmp_.path() / c.what;
        write_checkpoint(dir, c.options);
        convert(dir);
        EXPECT_EQ(read_file(target_ / "model.bin"), model) << c.what;
        EXPECT_EQ(read_file(target_ / "vocabulary.txt"), vocabulary) << c.what;
    }
    // The tokenizer.json made for the program holds the vocabulary, the merges and the
    // special tokens.
    const json made = json::parse(read_file(target_ / "tokenizer.json"));
    EXPECT_EQ(made["model"]["vocab"]["ab"], 7);
    EXPECT_EQ(made["model"]["merges"], json({"a b", "b a"}));
    EXPECT_EQ(made["added_tokens"][1]["content"], "<|startoftranscript|>");
    EXPECT_EQ(made["added_tokens"][1]["id"], 11);
}

// Without generation_config.json the suppressed tokens come from config.json (none here) and
// the languages from the tokenizer's special tokens, the task and control tokens left out.
TEST_F(Converter, WithoutGenerationConfigTheTokenizerNamesTheLanguages) {
    write_checkpoint(source_);
    fs::remove(source_ / "generation_config.json");
    json special = json::array();
    for (int i = testing::TINY_FIRST_SPECIAL; i < 20; ++i)
        special.push_back(testing::tiny_tokens()[i]);
    write_file(source_ / "special_tokens_map.json",
               json{{"additional_special_tokens", special}}.dump());
    convert(source_);
    EXPECT_EQ(json::parse(read_file(target_ / "config.json")),
              json::parse(R"({"alignment_heads": [[1, 0], [1, 1]], "lang_ids": [12, 13],
                              "suppress_ids": null, "suppress_ids_begin": null})"));
}

void truncate_by(const fs::path& file, std::uintmax_t bytes) {
    fs::resize_file(file, fs::file_size(file) - bytes);
}

// A bad checkpoint fails with an error that names the file and what is wrong with it, and
// leaves no model folder and no temporary folder behind.
TEST_F(Converter, BadCheckpointsFailNamingTheFileAndLeaveNothing) {
    const std::string conv2 = "model.encoder.conv2.weight";
    struct Case {
        const char* what;
        CheckpointOptions options;
        std::function<void(const fs::path&)> damage;
        std::vector<std::string> message;  // parts the message must hold
    };
    const std::vector<Case> cases = {
        {"missing tensor",
         {.leave_out = {"model.decoder.layers.1.fc2.weight"}},
         nullptr,
         {"model.safetensors", "model.decoder.layers.1.fc2.weight is missing"}},
        {"wrong shape",
         {.shapes = {{conv2, {8, 8, 2}}}},
         nullptr,
         {"model.safetensors", conv2, "[8, 8, 2]", "[8, 8, 3]"}},
        {"truncated file",
         {},
         [](const fs::path& d) { truncate_by(d / "model.safetensors", 100); },
         {"model.safetensors", "truncated"}},
        {"truncated header",
         {},
         [](const fs::path& d) { fs::resize_file(d / "model.safetensors", 60); },
         {"model.safetensors", "header length"}},
        {"offsets past the data",
         {.edit_header =
              [&](json& h, int) {
                  for (auto& offset : h[conv2]["data_offsets"])
                      offset = offset.get<std::uint64_t>() + (1u << 20);
              }},
         nullptr,
         {"model.safetensors", conv2, "holds only"}},
        {"offsets that do not fit the shape",
         {.edit_header = [&](json& h, int) { h[conv2]["data_offsets"][1] = 8; }},
         nullptr,
         {"model.safetensors", conv2, "do not hold 192 values"}},
        {"overlapping offsets",
         {.edit_header =
              [](json& h, int) {
                  h["model.encoder.conv1.bias"]["data_offsets"] = {0, 32};
                  h["model.decoder.embed_positions.weight"]["data_offsets"] = {16, 176};
              }},
         nullptr,
         {"model.safetensors", "overlapping"}},
        {"unknown dtype",
         {.edit_header = [&](json& h, int) { h[conv2]["dtype"] = "F24"; }},
         nullptr,
         {"model.safetensors", conv2, "unknown dtype \"F24\""}},
        {"dtype the converter does not take",
         {.edit_header = [&](json& h, int) { h[conv2]["dtype"] = "I32"; }},
         nullptr,
         {"model.safetensors", conv2, "I32"}},
        {"not a whisper config",
         {},
         [](const fs::path& d) { write_file(d / "config.json", R"({"model_type": "bert"})"); },
         {"config.json", "Whisper"}},
        {"shard outside the folder",
         {.shards = 2},
         [](const fs::path& d) {
             write_file(d / "model.safetensors.index.json",
                        R"({"weight_map": {"x": "../model-00001-of-00002.safetensors"}})");
         },
         {"model.safetensors.index.json", "not a plain file name"}},
        {"no tokenizer",
         {},
         [](const fs::path& d) { fs::remove(d / "tokenizer.json"); },
         {"neither tokenizer.json nor vocab.json"}},
    };
    for (const auto& c : cases) {
        const fs::path dir = tmp_.path() / "bad" / c.what;
        write_checkpoint(dir, c.options);
        if (c.damage) c.damage(dir);
        try {
            convert(dir);
            ADD_FAILURE() << c.what << ": converted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::model) << c.what;
            for (const auto& part : c.message) EXPECT_THAT(e.what(), HasSubstr(part)) << c.what;
        }
        EXPECT_TRUE(models_listing().empty()) << c.what;
    }
}

// A new conversion replaces an older target as a whole and clears what an interrupted one
// left; a cancelled one keeps the older target as it was.
TEST_F(Converter, ReplacesTheTargetWholeAndCancelsCleanly) {
    write_checkpoint(source_);
    write_file(target_ / "model.bin", "old");
    write_file(target_ / "stale.txt", "old");
    write_file(target_.parent_path() / "tiny~converting-0123" / "model.bin", "crash");
    int calls = 0;
    EXPECT_THROW(
        convert_whisper_checkpoint({source_, target_, nullptr, [&] { return ++calls > 2; }, {}}),
        Error);
    EXPECT_EQ(read_file(target_ / "model.bin"), "old");
    EXPECT_THAT(models_listing(), ::testing::ElementsAre("tiny"));

    convert_whisper_checkpoint({source_, target_, nullptr, nullptr, {{"note.json", "{}"}}});
    EXPECT_FALSE(fs::exists(target_ / "stale.txt"));
    EXPECT_EQ(read_file(target_ / "note.json"), "{}");
    EXPECT_NO_THROW(ModelBin(read_file(target_ / "model.bin")));
    EXPECT_THAT(models_listing(), ::testing::ElementsAre("tiny"));
}

}  // namespace
}  // namespace voxmere::model_store
