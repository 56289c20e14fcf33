/*
 * Converts a Whisper checkpoint in safetensors form into a CTranslate2 model folder with float16
 * weights. The config decides which variables a Plan lists; their parts only point at checkpoint
 * tensors, so the checkpoint must outlive the plan. find_aliases then marks variables that repeat
 * an earlier one, and write_model_bin streams the rest slice by slice, so no weight is held in
 * memory whole. The config, vocabulary and tokenizer files are derived beside it. All output goes
 * to a temporary sibling folder that is renamed to the target at the end, so a failed conversion
 * leaves no half-written model there.
 */
#include "voxmere/whisper_converter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "voxmere/errors.hpp"
#include "voxmere/safetensors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::model_store {
namespace fs = std::filesystem;
using json = nlohmann::json;
namespace {

// model.bin's layout, as CTranslate2 reads it.
constexpr std::uint32_t BINARY_VERSION = 6;
constexpr const char* SPEC_NAME = "WhisperSpec";
constexpr std::uint32_t SPEC_REVISION = 3;
// These numbers are written into model.bin as each variable's type byte, so they belong to the
// file format and must not be renumbered.
enum DataType : std::uint8_t { FLOAT32 = 0, INT8 = 1, INT16 = 2, FLOAT16 = 4 };
constexpr std::int8_t ACTIVATION_GELU = 3;

// Elements converted per slice: 4 MB of float32 in, 2 MB of float16 out.
constexpr std::size_t SLICE_ELEMENTS = 1 << 20;

[[noreturn]] void fail(const fs::path& file, const std::string& message) {
    throw Error(ErrorKind::model, path_to_utf8(file) + ": " + message);
}

// Gives text such as "[1280, 80, 3]", and "[]" for no dimensions. Error messages use it, and
// layout_key uses it as part of its grouping key.
std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

json read_json(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail(file, "cannot be read");
    // Parsing with exceptions off yields a discarded value on bad JSON, so syntax errors and a
    // non-object document end in the same model error.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) fail(file, "is not a JSON object");
    return doc;
}

std::optional<json> read_json_if_present(const fs::path& file) {
    std::error_code ec;
    // Only absence is forgiven: a file that exists but cannot be read or parsed still throws
    // through read_json.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return read_json(file);
}

// One slice of a variable's data: a source tensor, or zeros (the bias that a projection
// without one contributes to a fused projection).
struct Part {
    const TensorInfo* tensor = nullptr;
    std::uint64_t zeros = 0;  // elements, when tensor is null
    // Filled in by fused once it has met a real bias, so that the zeros carry the same element
    // type as the values stacked with them.
    std::string zeros_dtype;
    std::uint64_t count() const {
        if (!tensor) return zeros;
        // Size is in bytes: an F32 tensor of 4000 bytes has 1000 elements. The divisor is not
        // zero, because SafetensorsFile refuses tensors of an unknown dtype.
        return tensor->size / safetensors_dtype_size(tensor->dtype);
    }
    const std::string& dtype() const { return tensor ? tensor->dtype : zeros_dtype; }
};

// One entry of model.bin, in one of two forms: a weight, whose values come from parts laid end to
// end, or a scalar, whose bytes are held here and whose shape stays empty. is_scalar tells them
// apart by scalar_type.
struct Variable {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::vector<Part> parts;  // a weight, written in float16
    int scalar_type = -1;     // a scalar: its DataType, and its bytes
    std::string scalar_bytes;
    std::string alias_of;  // the variable this one repeats, when it does
    bool is_scalar() const { return scalar_type >= 0; }
    // Elements over all parts; a scalar has no parts and counts as 0, so it adds nothing to the
    // progress total.
    std::uint64_t count() const {
        std::uint64_t n = 0;
        for (const auto& p : parts) n += p.count();
        return n;
    }
};

// Returns a config value between 1 and max. The upper bounds keep later casts and size products
// within range, and since Plan calls this for each size it uses, code that runs after the plan is
// built can read those keys without testing them again.
int config_int(const json& config, const fs::path& file, const char* key, long long max) {
    if (!config.contains(key) || !config[key].is_number_integer())
        fail(file, std::string("has no integer \"") + key + "\"");
    const long long v = config[key].get<long long>();
    if (v <= 0 || v > max)
        fail(file, std::string("\"") + key + "\" is " + std::to_string(v) + ", out of range");
    return static_cast<int>(v);
}

// The model's variables, named and laid out as CTranslate2's WhisperSpec lays them out,
// each pointing at the tensors of the checkpoint it is made of.
class Plan {
  public:
    Plan(SafetensorsCheckpoint& checkpoint, const json& config, const fs::path& config_file)
        : ckpt_(checkpoint) {
        const int d = config_int(config, config_file, "d_model", 1 << 16);
        const int enc_layers = config_int(config, config_file, "encoder_layers", 1024);
        const int dec_layers = config_int(config, config_file, "decoder_layers", 1024);
        // Head counts are limited to the largest int16 because scalar16 stores them in two bytes.
        const int enc_heads = config_int(config, config_file, "encoder_attention_heads", 32767);
        const int dec_heads = config_int(config, config_file, "decoder_attention_heads", 32767);
        const int enc_ffn = config_int(config, config_file, "encoder_ffn_dim", 1 << 20);
        const int dec_ffn = config_int(config, config_file, "decoder_ffn_dim", 1 << 20);
        const int mels = config_int(config, config_file, "num_mel_bins", 1 << 12);
        const int vocab = config_int(config, config_file, "vocab_size", 1 << 24);
        const int src_pos = config_int(config, config_file, "max_source_positions", 1 << 20);
        const int tgt_pos = config_int(config, config_file, "max_target_positions", 1 << 20);
        // The heads split the model width evenly: a width of 1280 with 20 heads gives 64 per head,
        // while 1280 with 24 leaves a remainder and is refused.
        if (d % enc_heads || d % dec_heads)
            fail(config_file, "\"d_model\" is not a multiple of the attention heads");
        const std::uint64_t D = static_cast<std::uint64_t>(d);

        // A convolution weight is laid out as output channels, input channels, kernel width. The
        // first one takes the mel bins as input; the second takes the first one's D channels.
        weight("encoder/conv1/weight", "encoder.conv1.weight", {D, std::uint64_t(mels), 3});
        weight("encoder/conv1/bias", "encoder.conv1.bias", {D});
        weight("encoder/conv2/weight", "encoder.conv2.weight", {D, D, 3});
        weight("encoder/conv2/bias", "encoder.conv2.bias", {D});
        weight("encoder/position_encodings/encodings", "encoder.embed_positions.weight",
               {std::uint64_t(src_pos), D});
        layer_norm("encoder/layer_norm", "encoder.layer_norm", D);
        scalar16("encoder/num_heads", static_cast<std::int16_t>(enc_heads));
        for (int i = 0; i < enc_layers; ++i) {
            const std::string out = "encoder/layer_" + std::to_string(i);
            const std::string in = "encoder.layers." + std::to_string(i);
            // Both calls take the layer prefix itself, since the normalisation tensors sit beside
            // the attention and feed-forward ones and the helpers append the rest of each name.
            self_attention(out + "/self_attention", in, D);
            ffn(out + "/ffn", in, D, std::uint64_t(enc_ffn));
        }

        scalar8("decoder/activation", ACTIVATION_GELU);
        scalar8("decoder/alibi", 0);
        scalar8("decoder/alibi_use_positive_positions", 0);
        scalar16("decoder/alignment_heads", 1);
        scalar16("decoder/alignment_layer", -1);
        weight("decoder/embeddings/weight", "decoder.embed_tokens.weight",
               {std::uint64_t(vocab), D});
        layer_norm("decoder/layer_norm", "decoder.layer_norm", D);
        scalar16("decoder/num_heads", static_cast<std::int16_t>(dec_heads));
        weight("decoder/position_encodings/encodings", "decoder.embed_positions.weight",
               {std::uint64_t(tgt_pos), D});
        scalar8("decoder/pre_norm", 1);
        scalar8("decoder/scale_alibi", 0);
        scalar8("decoder/scale_embeddings", 0);
        scalar8("decoder/start_from_zero_embedding", 0);
        // The output projection shares the token embeddings unless the config unties them.
        const bool tied =
            !config.contains("tie_word_embeddings") || config["tie_word_embeddings"] != false;
        // Only an explicit false unties; an absent key, null or true counts as tied. The tied case
        // lists the embedding tensor a second time under the projection's name, and find_aliases
        // later turns that entry into an alias, so the data is stored once. The untied case asks
        // for proj_out.weight without the "model." prefix, because that tensor sits outside the
        // inner model.
        if (tied)
            weight("decoder/projection/weight", "decoder.embed_tokens.weight",
                   {std::uint64_t(vocab), D});
        else
            add("decoder/projection/weight",
                {Part{tensor("proj_out.weight", {std::uint64_t(vocab), D}, false)}});
        for (int i = 0; i < dec_layers; ++i) {
            const std::string out = "decoder/layer_" + std::to_string(i);
            const std::string in = "decoder.layers." + std::to_string(i);
            self_attention(out + "/self_attention", in, D);
            layer_norm(out + "/attention/layer_norm", in + ".encoder_attn_layer_norm", D);
            const std::string cross = in + ".encoder_attn";
            // In cross-attention the queries come from the decoder and the keys and values from
            // the encoder output, so the query projection stands alone and only the other two are
            // stacked. Self-attention has a single input and stacks all three.
            fused(out + "/attention/linear_0", {cross + ".q_proj"}, D);
            fused(out + "/attention/linear_1", {cross + ".k_proj", cross + ".v_proj"}, D);
            linear(out + "/attention/linear_2", cross + ".out_proj", D, D);
            ffn(out + "/ffn", in, D, std::uint64_t(dec_ffn));
        }
        // The order matters to find_aliases, which makes the earlier name the stored one. Names
        // compare as text, so layer_10 comes before layer_2.
        std::sort(vars_.begin(), vars_.end(),
                  [](const Variable& a, const Variable& b) { return a.name < b.name; });
    }

    // Handed out as mutable because find_aliases sets alias_of on the entries. They must keep
    // their order, and the vector must not grow while write_model_bin holds pointers to them.
    std::vector<Variable>& variables() { return vars_; }

  private:
    // A tensor of the checkpoint, under the "model." prefix of WhisperForConditionalGeneration
    // or without it (a bare WhisperModel), with its shape checked.
    const TensorInfo* tensor(const std::string& name, const std::vector<std::uint64_t>& shape,
                             bool prefixed = true) {
        // The prefixed name wins when both exist. With prefixed false only the bare name is tried,
        // and the error message names whichever form was expected.
        const TensorInfo* t = prefixed ? ckpt_.find("model." + name) : nullptr;
        if (!t) t = ckpt_.find(name);
        if (!t)
            throw Error(ErrorKind::model, ckpt_.describe() + ": the tensor " +
                                              (prefixed ? "model." : "") + name + " is missing");
        // These are the three types write_model_bin can turn into half floats; its last branch
        // takes whatever is neither F16 nor F32 to be BF16, so a type added here needs a branch
        // there.
        if (t->dtype != "F32" && t->dtype != "F16" && t->dtype != "BF16")
            fail(ckpt_.file_of(*t), "the tensor " + t->name + " is of type " + t->dtype +
                                        "; the converter takes F32, F16 and BF16 weights");
        // The shapes follow from config.json, so a config that belongs to another checkpoint fails
        // here, before anything is written.
        if (t->shape != shape)
            fail(ckpt_.file_of(*t), "the tensor " + t->name + " has the shape " +
                                        shape_text(t->shape) + ", but config.json makes it " +
                                        shape_text(shape));
        return t;
    }
    // Without a shape the variable takes that of its first part, which must then be a real tensor
    // and the only part. Stacked variables pass their shape, because no single part has it.
    void add(const std::string& name, std::vector<Part> parts,
             std::optional<std::vector<std::uint64_t>> shape = std::nullopt) {
        Variable v;
        v.name = name;
        v.shape = shape ? *shape : parts.front().tensor->shape;
        v.parts = std::move(parts);
        vars_.push_back(std::move(v));
    }
    void weight(const std::string& out, const std::string& in,
                const std::vector<std::uint64_t>& shape) {
        add(out, {Part{tensor(in, shape)}});
    }
    void scalar8(const std::string& name, std::int8_t value) {
        Variable v;
        v.name = name;
        // One type code covers plain numbers and flags alike; a flag is stored as 0 or 1 in a
        // single byte.
        v.scalar_type = INT8;
        v.scalar_bytes.assign(reinterpret_cast<const char*>(&value), 1);
        vars_.push_back(std::move(v));
    }
    void scalar16(const std::string& name, std::int16_t value) {
        Variable v;
        v.name = name;
        v.scalar_type = INT16;
        // The two bytes are copied in the machine's own order, the same way ModelBinWriter::put
        // writes its numbers.
        v.scalar_bytes.assign(reinterpret_cast<const char*>(&value), 2);
        vars_.push_back(std::move(v));
    }
    void layer_norm(const std::string& out, const std::string& in, std::uint64_t d) {
        // CTranslate2 calls the scale gamma and the offset beta; the checkpoint calls them weight
        // and bias.
        weight(out + "/gamma", in + ".weight", {d});
        weight(out + "/beta", in + ".bias", {d});
    }
    void linear(const std::string& out, const std::string& in, std::uint64_t rows,
                std::uint64_t cols) {
        // The weight is stored as outputs by inputs, so the bias has one value per row. In ffn,
        // fc1 widens from d to hidden and is therefore hidden by d, while fc2 is d by hidden.
        weight(out + "/weight", in + ".weight", {rows, cols});
        weight(out + "/bias", in + ".bias", {rows});
    }
    // Projections stacked into one, as CTranslate2 runs them. Whisper's key projections have
    // no bias: theirs is zeros in the stacked bias.
    void fused(const std::string& out, const std::vector<std::string>& ins, std::uint64_t d) {
        // Parts are listed in the order of ins, and that order is the layout in the file. With d =
        // 1280 and the three projections q, k and v, the weight becomes 3840 by 1280 and the bias
        // 3840 long, where elements 1280 to 2559 are the zeros standing in for k.
        std::vector<Part> weights, biases;
        std::string bias_dtype;
        for (const auto& in : ins) {
            weights.push_back(Part{tensor(in + ".weight", {d, d})});
            // Compares the last seven characters with ".k_proj". The length test comes first
            // because size() - 7 would wrap around for a shorter name.
            const bool has_bias = in.size() < 7 || in.compare(in.size() - 7, 7, ".k_proj") != 0;
            if (has_bias) {
                biases.push_back(Part{tensor(in + ".bias", {d})});
                if (bias_dtype.empty()) bias_dtype = biases.back().tensor->dtype;
            } else {
                biases.push_back(Part{nullptr, d, {}});
            }
        }
        // The type is filled in afterwards because a key projection can come before the first real
        // bias: in the cross-attention pair k precedes v, so no type is known when its zeros are
        // added.
        for (auto& b : biases)
            if (!b.tensor) b.zeros_dtype = bias_dtype;
        const std::uint64_t n = ins.size();
        // The rows of each matrix lie one after another in the data, so writing the parts end to
        // end is the same as stacking the matrices along their first dimension. Nothing has to be
        // rearranged.
        add(out + "/weight", std::move(weights), std::vector<std::uint64_t>{n * d, d});
        add(out + "/bias", std::move(biases), std::vector<std::uint64_t>{n * d});
    }
    void self_attention(const std::string& out, const std::string& layer, std::uint64_t d) {
        layer_norm(out + "/layer_norm", layer + ".self_attn_layer_norm", d);
        const std::string in = layer + ".self_attn";
        // The order q, k, v is fixed by the target layout; swapping entries would give a file of
        // the right shape with the wrong meaning.
        fused(out + "/linear_0", {in + ".q_proj", in + ".k_proj", in + ".v_proj"}, d);
        linear(out + "/linear_1", in + ".out_proj", d, d);
    }
    void ffn(const std::string& out, const std::string& layer, std::uint64_t d,
             std::uint64_t hidden) {
        // The checkpoint's final_layer_norm belongs to the feed-forward block, although its name
        // suggests the end of the layer.
        layer_norm(out + "/layer_norm", layer + ".final_layer_norm", d);
        linear(out + "/linear_0", layer + ".fc1", hidden, d);
        linear(out + "/linear_1", layer + ".fc2", d, hidden);
    }

    SafetensorsCheckpoint& ckpt_;
    std::vector<Variable> vars_;
};

// Reads a variable's source bytes in order, a slice at a time, for comparing and converting.
class PartReader {
  public:
    // Keeps references only, so the checkpoint and the variable must stay alive and unchanged
    // while the reader is in use. Each reader has its own position and reads a variable once from
    // start to end.
    PartReader(SafetensorsCheckpoint& ckpt, const Variable& v) : ckpt_(ckpt), v_(v) {}
    // The next slice of at most max_elements of one part: its dtype and raw bytes; false at
    // the end.
    bool next(std::size_t max_elements, std::string& dtype, std::vector<char>& bytes) {
        // Steps over finished parts. It is a loop rather than a single test so that parts without
        // elements are skipped too.
        while (part_ < v_.parts.size() && done_ == v_.parts[part_].count()) {
            ++part_;
            done_ = 0;
        }
        if (part_ == v_.parts.size()) return false;
        const Part& p = v_.parts[part_];
        dtype = p.dtype();
        const std::size_t element = safetensors_dtype_size(dtype);
        // A slice ends at the part's end even when max_elements would allow more, so it has one
        // dtype throughout. With a limit of 1048576, a part of 2500000 elements comes as two full
        // slices and one of 402848.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(max_elements, p.count() - done_));
        bytes.resize(n * element);
        // done_ counts elements, while the checkpoint takes an offset in bytes from the start of
        // the tensor.
        if (p.tensor)
            ckpt_.read(*p.tensor, done_ * element, bytes.data(), bytes.size());
        else
            std::fill(bytes.begin(), bytes.end(), 0);
        done_ += n;
        return true;
    }

  private:
    SafetensorsCheckpoint& ckpt_;
    const Variable& v_;
    // The part being read, and in done_ the number of its elements already handed out.
    std::size_t part_ = 0;
    std::uint64_t done_ = 0;
};

// The element types of a variable's parts, with their lengths: two variables whose values are
// compared byte for byte must agree on these.
std::string layout_key(const Variable& v) {
    // A stacked bias of two F32 parts gives "[2560] F32*1280 F32*1280". The part lengths are in
    // the key because they decide where the slices fall when two variables are read side by side.
    std::string key = shape_text(v.shape);
    for (const auto& p : v.parts) key += " " + p.dtype() + "*" + std::to_string(p.count());
    return key;
}

bool same_values(SafetensorsCheckpoint& ckpt, const Variable& a, const Variable& b) {
    // Two variables made of the same tensors are equal without reading anything, which settles the
    // tied output projection. A part of zeros has no tensor to compare, so it sends the pair on to
    // the byte comparison.
    if (a.parts.size() == b.parts.size() &&
        std::equal(a.parts.begin(), a.parts.end(), b.parts.begin(),
                   [](const Part& x, const Part& y) { return x.tensor && x.tensor == y.tensor; }))
        return true;
    // Both variables must have the same layout_key: then the two readers cut their slices at the
    // same places and each round compares like with like. Raw bytes are compared, so 0.0 and -0.0
    // count as different values.
    PartReader ra(ckpt, a), rb(ckpt, b);
    std::string ta, tb;
    std::vector<char> ba, bb;
    for (;;) {
        const bool more_a = ra.next(SLICE_ELEMENTS, ta, ba);
        const bool more_b = rb.next(SLICE_ELEMENTS, tb, bb);
        // One variable ended before the other, so they differ in length; if both ended together,
        // no slice differed.
        if (more_a != more_b) return false;
        if (!more_a) return true;
        if (ta != tb || ba != bb) return false;
    }
}

// CTranslate2 stores a weight once when several variables hold the same values (the output
// projection is the token embedding): each later variable in name order becomes an alias of
// the first equal one. Only variables of one layout can be equal, so only those are read.
void find_aliases(SafetensorsCheckpoint& ckpt, std::vector<Variable>& vars) {
    // Holds positions in vars rather than pointers. They are collected in ascending order, so
    // within a group a smaller index also means an earlier name.
    std::map<std::string, std::vector<std::size_t>> by_layout;
    for (std::size_t i = 0; i < vars.size(); ++i)
        if (!vars[i].is_scalar()) by_layout[layout_key(vars[i])].push_back(i);
    for (auto& [key, members] : by_layout) {
        if (members.size() < 2) continue;
        // The first bytes tell nearly all different weights apart without reading them whole.
        std::vector<std::string> heads;
        for (std::size_t i : members) {
            PartReader r(ckpt, vars[i]);
            std::string dtype;
            std::vector<char> bytes;
            // At most 16 elements are read, 64 bytes for F32. Short variables are covered whole,
            // and a read that yields nothing leaves an empty head.
            r.next(16, dtype, bytes);
            heads.emplace_back(bytes.begin(), bytes.end());
        }
        // Each variable is compared with those before it, the earliest first, so the first match
        // is the lowest name that holds these values.
        for (std::size_t a = 1; a < members.size(); ++a)
            for (std::size_t b = 0; b < a; ++b) {
                Variable& later = vars[members[a]];
                const Variable& earlier = vars[members[b]];
                // Skipping earlier entries that are aliases themselves keeps aliases from forming
                // chains. If A, B and C are equal, B becomes an alias of A, and C finds A before
                // it reaches B, so an alias names a variable whose data is stored.
                if (!earlier.alias_of.empty() || heads[a] != heads[b]) continue;
                if (same_values(ckpt, later, earlier)) {
                    later.alias_of = earlier.name;
                    break;
                }
            }
    }
}

}  // namespace

std::uint16_t float_to_half_bits(std::uint32_t x) {
    // Moves the sign from bit 31 to bit 15. It is set aside so that the tests below can compare
    // magnitudes as plain integers, which order the same way as the floats they encode.
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
    const std::uint32_t abs = x & 0x7FFFFFFF;
    if (abs > 0x7F800000) return sign | 0x7E00;   // NaN
    if (abs >= 0x477FF000) return sign | 0x7C00;  // at or past the midpoint above 65504
    if (abs < 0x38800000) {                       // below 2^-14: a subnormal half, or zero
        const std::uint32_t exponent = abs >> 23;
        // Half subnormals count in steps of 2^-24, so the 24-bit mantissa is shifted right until
        // its lowest kept bit is worth that much. For 2^-15 the exponent field is 112 and the
        // shift 14: 0x800000 >> 14 is 0x200, or 512 steps of 2^-24.
        const int shift = 126 - static_cast<int>(exponent);
        // Anything below 2^-25 is less than half a step and becomes a signed zero. Float zeros and
        // subnormals leave here as well, with a shift of 126, which keeps the shifts below within
        // 32 bits and the implicit leading bit correct.
        if (shift > 24) return sign;
        const std::uint32_t mantissa = (abs & 0x7FFFFF) | 0x800000;
        std::uint32_t q = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1), half = 1u << (shift - 1);
        // Rounds to nearest and a tie to the even neighbour: exactly 2^-25 is half a step, q is 0
        // and even, and the result is zero. Rounding up from 0x3FF gives 0x400, which is the
        // smallest normal half, so the carry needs no special case.
        if (rest > half || (rest == half && (q & 1))) ++q;
        return static_cast<std::uint16_t>(sign | q);
    }
    // Moves the exponent from bias 127 to bias 15 by subtracting 112 << 23. For 1.0, 0x3F800000
    // becomes 0x07800000, and dropping the 13 extra mantissa bits gives 0x3C00, which is 1.0 as a
    // half.
    const std::uint32_t rebased = abs - 0x38000000;
    std::uint32_t q = rebased >> 13;
    const std::uint32_t rest = rebased & 0x1FFF;
    // A tie goes to the even neighbour here too. A carry out of the mantissa raises the exponent
    // as it should: 0x3FFFFFFF, just below 2.0, gives q = 0x3FFF and rounds to 0x4000, which is
    // 2.0. It cannot reach infinity by accident, since the early test has taken those values.
    if (rest > 0x1000 || (rest == 0x1000 && (q & 1))) ++q;
    return static_cast<std::uint16_t>(sign | q);
}

namespace {

// Writes the primitive pieces of model.bin. A stream that has failed stays failed and ignores
// further writes, so put and bytes do not test for errors; callers use check along the way and
// must end with finish, because an error left unnoticed at destruction is lost.
class ModelBinWriter {
  public:
    explicit ModelBinWriter(const fs::path& file) : file_(file), out_(file, std::ios::binary) {
        if (!out_) fail(file, "cannot be created");
    }
    template <typename T>
    void put(T value) {
        // Copies the value's own bytes, so the width in the file is that of T and the byte order
        // that of the machine. Callers cast to the exact width the format needs.
        out_.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void put_string(const std::string& s) {
        // The 16-bit length includes the closing zero byte: "WhisperSpec" has 11 characters and is
        // written with length 12. A string may therefore hold at most 65534 bytes.
        put(static_cast<std::uint16_t>(s.size() + 1));
        out_.write(s.data(), static_cast<std::streamsize>(s.size()));
        put(std::uint8_t{0});
    }
    void bytes(const void* data, std::size_t n) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    }
    void finish() {
        // Closing flushes what is still buffered, so a full disk may show only now; the test has
        // to come after it.
        out_.close();
        if (!out_) fail(file_, "cannot be written (disk full?)");
    }
    void check() {
        if (!out_) fail(file_, "cannot be written (disk full?)");
    }

  private:
    fs::path file_;
    std::ofstream out_;
};

// Counts elements, not bytes or variables, so the percentage moves evenly whatever type the source
// weights have. The request is held by reference and must outlive this object.
struct Progress {
    const ConversionRequest& request;
    std::uint64_t total = 0, done = 0;
    // Starts at -1, so the first call reports even when the percentage is 0.
    int last = -1;
    void advance(std::uint64_t n) {
        done += n;
        // With nothing to convert the total is 0 and the answer is 100, which avoids dividing by
        // zero.
        const int percent = total ? static_cast<int>(std::min(done, total) * 100 / total) : 100;
        // The callback runs only when the whole percentage changes, not once per slice.
        if (percent != last && request.on_progress) {
            last = percent;
            try {
                request.on_progress("modell atalakitasa " + std::to_string(percent) + "%");
            } catch (...) {
                // A failing display must not stop the conversion.
            }
        }
        // Stays outside the try block, because this exception is meant to end the conversion. The
        // question is asked on each call to advance, so a cancel takes effect within one slice.
        if (request.cancelled && request.cancelled())
            throw Error(ErrorKind::model,
                        "the conversion of " + path_to_utf8(request.source) + " was cancelled");
    }
};

// Lays the file out as a header with the count of stored variables, then those variables, then the
// aliases as pairs of names. alias_of must be settled beforehand, since it decides which of the
// two lists a variable joins and what count the header gives.
void write_model_bin(SafetensorsCheckpoint& ckpt, std::vector<Variable>& vars, const fs::path& file,
                     Progress& progress) {
    std::vector<const Variable*> stored, aliases;
    // Both lists keep the name order of vars, and both point into it.
    for (const auto& v : vars) (v.alias_of.empty() ? stored : aliases).push_back(&v);
    for (const auto* v : stored) progress.total += v->count();

    ModelBinWriter out(file);
    out.put(BINARY_VERSION);
    out.put_string(SPEC_NAME);
    out.put(SPEC_REVISION);
    out.put(static_cast<std::uint32_t>(stored.size()));
    std::vector<char> in;
    std::vector<std::uint16_t> half;
    std::string dtype;
    // Reports 0% and gives a cancel the chance to act before the first weight is read.
    progress.advance(0);
    for (const Variable* v : stored) {
        out.put_string(v->name);
        out.put(static_cast<std::uint8_t>(v->shape.size()));
        // Each variable starts with its name, the number of dimensions and then the dimensions. A
        // scalar has an empty shape, so it writes a zero and no dimensions.
        for (auto dim : v->shape) out.put(static_cast<std::uint32_t>(dim));
        if (v->is_scalar()) {
            out.put(static_cast<std::uint8_t>(v->scalar_type));
            out.put(static_cast<std::uint32_t>(v->scalar_bytes.size()));
            out.bytes(v->scalar_bytes.data(), v->scalar_bytes.size());
            continue;
        }
        // Half floats take two bytes each and the length field has 32 bits, which limits a
        // variable to just under 4 GiB. An embedding of 51866 by 1280 has 66388480 elements and
        // needs 132776960 bytes.
        const std::uint64_t bytes = v->count() * 2;
        if (bytes > 0xFFFFFFFFu)
            throw Error(ErrorKind::model,
                        "the variable " + v->name + " is too large for model.bin");
        out.put(static_cast<std::uint8_t>(FLOAT16));
        out.put(static_cast<std::uint32_t>(bytes));
        PartReader reader(ckpt, *v);
        // The reader yields exactly count() elements in total, which is what makes the length
        // written above true. The buffers are reused from slice to slice and grow to at most one
        // slice.
        while (reader.next(SLICE_ELEMENTS, dtype, in)) {
            const std::size_t n = in.size() / safetensors_dtype_size(dtype);
            half.resize(n);
            if (dtype == "F16") {
                // Already half floats: the bits are copied as they are, including any NaN payload.
                std::memcpy(half.data(), in.data(), n * 2);
            } else if (dtype == "F32") {
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint32_t bits;
                    // memcpy instead of a pointer cast, because the buffer is an array of char and
                    // reading it through another type would break the aliasing rules.
                    std::memcpy(&bits, in.data() + 4 * i, 4);
                    half[i] = float_to_half_bits(bits);
                }
            } else {  // BF16 is the upper half of a float32
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint16_t b;
                    std::memcpy(&b, in.data() + 2 * i, 2);
                    // Shifting up by 16 restores the float32 with zeros in the lost bits: 0x3F80
                    // becomes 0x3F800000, which is 1.0 and converts to 0x3C00.
                    half[i] = float_to_half_bits(static_cast<std::uint32_t>(b) << 16);
                }
            }
            out.bytes(half.data(), n * 2);
            // Tested after each slice so that a full disk stops the work at once instead of after
            // reading all remaining weights.
            out.check();
            progress.advance(n);
        }
    }
    out.put(static_cast<std::uint32_t>(aliases.size()));
    for (const Variable* v : aliases) {
        // Each pair is the alias first and then the stored variable that holds its data.
        out.put_string(v->name);
        out.put_string(v->alias_of);
    }
    out.finish();
}

// The vocabulary in id order, as CTranslate2's converter lists it: the tokenizer's tokens and
// added tokens sorted by id, cut to the model's vocabulary size, then timestamp tokens up to it.
std::vector<std::string> vocabulary(const fs::path& source, int vocab_size) {
    std::vector<std::pair<long long, std::string>> entries;
    // Keyed by the token text, so a token listed both in the vocabulary and among the added tokens
    // appears once, with the id taken last.
    std::map<std::string, long long> seen;
    auto take = [&](const std::string& token, const json& id, const fs::path& file) {
        if (!id.is_number_integer()) fail(file, "the id of \"" + token + "\" is not an integer");
        seen[token] = id.get<long long>();
    };
    const fs::path tokenizer_json = source / "tokenizer.json";
    if (auto doc = read_json_if_present(tokenizer_json)) {
        if (!doc->contains("model") || !(*doc)["model"].contains("vocab") ||
            !(*doc)["model"]["vocab"].is_object())
            fail(tokenizer_json, "has no model.vocab");
        for (const auto& [token, id] : (*doc)["model"]["vocab"].items())
            take(token, id, tokenizer_json);
        if (doc->contains("added_tokens") && (*doc)["added_tokens"].is_array())
            for (const auto& t : (*doc)["added_tokens"]) {
                if (!t.is_object() || !t.contains("content") || !t["content"].is_string() ||
                    !t.contains("id"))
                    fail(tokenizer_json, "an added token lacks its content or id");
                take(t["content"].get<std::string>(), t["id"], tokenizer_json);
            }
    } else {
        const fs::path vocab_json = source / "vocab.json";
        // The older layout, used only when there is no tokenizer.json. vocab.json is then
        // required, while added_tokens.json may be absent.
        auto vocab = read_json_if_present(vocab_json);
        if (!vocab)
            throw Error(ErrorKind::model,
                        path_to_utf8(source) + " has neither tokenizer.json nor vocab.json");
        for (const auto& [token, id] : vocab->items()) take(token, id, vocab_json);
        const fs::path added_json = source / "added_tokens.json";
        if (auto added = read_json_if_present(added_json))
            for (const auto& [token, id] : added->items()) take(token, id, added_json);
    }
    // The map yields tokens in text order and the sort is stable, so tokens that share an id keep
    // a fixed order from run to run.
    for (auto& [token, id] : seen) entries.emplace_back(id, token);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> tokens;
    for (auto& e : entries) tokens.push_back(std::move(e.second));
    if (tokens.size() > static_cast<std::size_t>(vocab_size)) tokens.resize(vocab_size);
    // The number is the token's place times 0.02 seconds: <|0.00|>, <|0.02|>, and <|30.00|> for i
    // = 1500. Multiplying each time avoids the drift that repeated adding would bring, and two
    // decimals match the spelling of these tokens.
    for (int i = 0; tokens.size() < static_cast<std::size_t>(vocab_size); ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "<|%.2f|>", i * 0.02);
        tokens.emplace_back(stamp);
    }
    return tokens;
}

// config.json as CTranslate2's converter writes it for Whisper.
json model_config(const fs::path& source, const json& config,
                  const std::vector<std::string>& tokens) {
    json out = json::object();
    const auto generation = read_json_if_present(source / "generation_config.json");
    // Transformers builds the generation settings from config.json when the file is missing.
    const json& gen = generation ? *generation : config;
    // A missing key is written as null rather than left out, so the output has the same keys for
    // each model.
    out["suppress_ids"] = gen.contains("suppress_tokens") ? gen["suppress_tokens"] : json();
    out["suppress_ids_begin"] =
        gen.contains("begin_suppress_tokens") ? gen["begin_suppress_tokens"] : json();
    // Stays null when the generation config is absent, lacks the key or sets it to null; each of
    // these leads to the default below.
    json heads;
    if (generation && generation->contains("alignment_heads"))
        heads = (*generation)["alignment_heads"];
    if (heads.is_null()) {
        // The last half of the decoder's layers, every head.
        heads = json::array();
        // Read without a test, because the Plan built earlier in write_model has already checked
        // that both are integers in range.
        const int layers = config["decoder_layers"].get<int>();
        const int n = config["decoder_attention_heads"].get<int>();
        // Pairs are [layer, head], both counted from 0. Four layers give layers 2 and 3; 32 layers
        // with 20 heads give layers 16 to 31 and 320 pairs. Integer division rounds down, so a
        // single layer is still included.
        for (int l = layers / 2; l < layers; ++l)
            for (int h = 0; h < n; ++h) heads.push_back({l, h});
    }
    out["alignment_heads"] = heads;
    json lang_ids;
    if (generation && generation->contains("lang_to_id") &&
        (*generation)["lang_to_id"].is_object()) {
        std::vector<long long> ids;
        for (const auto& [lang, id] : (*generation)["lang_to_id"].items()) {
            if (!id.is_number_integer())
                fail(source / "generation_config.json", "lang_to_id holds a non-integer id");
            ids.push_back(id.get<long long>());
        }
        // The object is walked in the order of its language names; sorting makes the list follow
        // the ids instead.
        std::sort(ids.begin(), ids.end());
        lang_ids = ids;
    } else {
        // The tokenizer's special tokens other than the task and control tokens are languages.
        // CTranslate2's converter misses <|nospeech|>, the newer name of <|nocaptions|>, and
        // would count it as a language; it is none.
        static const std::set<std::string> not_languages = {
            "<|endoftext|>",  "<|startoftranscript|>", "<|translate|>",
            "<|transcribe|>", "<|startoflm|>",         "<|startofprev|>",
            "<|nocaptions|>", "<|nospeech|>",          "<|notimestamps|>"};
        lang_ids = json::array();
        std::optional<json> special;
        for (const char* name : {"special_tokens_map.json", "tokenizer_config.json"})
            if (!special) {
                // The first of the two files that has the key wins, even if its list turns out
                // empty; the other one is then not consulted.
                auto doc = read_json_if_present(source / name);
                if (doc && doc->contains("additional_special_tokens")) special = doc;
            }
        if (special && (*special)["additional_special_tokens"].is_array())
            for (const auto& t : (*special)["additional_special_tokens"]) {
                // An entry is either the token's text or an object with the text under "content".
                // Any other form becomes an empty string and is skipped below.
                const std::string token =
                    t.is_string() ? t.get<std::string>()
                    : t.is_object() && t.contains("content") && t["content"].is_string()
                        ? t["content"].get<std::string>()
                        : std::string();
                if (token.empty() || not_languages.count(token)) continue;
                // The index is the token's place in the finished vocabulary, not an id read from a
                // file. A token that was cut off by the vocabulary size is not found and gets no
                // entry.
                const auto it = std::find(tokens.begin(), tokens.end(), token);
                if (it != tokens.end()) lang_ids.push_back(it - tokens.begin());
            }
    }
    out["lang_ids"] = lang_ids;
    return out;
}

// tokenizer.json for the program's own tokenizer: the checkpoint's, or one made from
// vocab.json, merges.txt and added_tokens.json.
std::string tokenizer_json(const fs::path& source) {
    const fs::path given = source / "tokenizer.json";
    std::error_code ec;
    if (fs::is_regular_file(given, ec)) {
        // An existing tokenizer file is passed on byte for byte, without parsing it here.
        std::ifstream in(given, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) fail(given, "cannot be read");
        return text;
    }
    json doc;
    doc["version"] = "1.0";
    doc["added_tokens"] = json::array();
    if (auto added = read_json_if_present(source / "added_tokens.json")) {
        std::vector<std::pair<long long, std::string>> list;
        // Entries without an integer id are passed over, but none get this far in a conversion:
        // write_model calls vocabulary first, and without a tokenizer.json that function reads the
        // same file and throws on such an id.
        for (const auto& [token, id] : added->items())
            if (id.is_number_integer()) list.emplace_back(id.get<long long>(), token);
        // Sorted by id first, so the added tokens are listed in the order of their ids rather than
        // of their text.
        std::sort(list.begin(), list.end());
        for (const auto& [id, token] : list)
            doc["added_tokens"].push_back({{"id", id},
                                           {"content", token},
                                           {"single_word", false},
                                           {"lstrip", false},
                                           {"rstrip", false},
                                           {"normalized", false},
                                           {"special", true}});
    }
    doc["model"] = {{"type", "BPE"}, {"vocab", read_json(source / "vocab.json")}};
    json merges = json::array();
    const fs::path merges_txt = source / "merges.txt";
    std::ifstream in(merges_txt, std::ios::binary);
    if (!in) fail(merges_txt, "is missing; the tokenizer needs it when there is no tokenizer.json");
    for (std::string line; std::getline(in, line);) {
        // The file is read in binary mode, so a merges.txt with Windows line ends still carries
        // its carriage return here; left in, it would become part of the merge rule.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The version line at the top and blank lines are not merge rules. Each remaining line
        // stays one string and keeps its place, because in BPE the order of the merges is their
        // priority.
        if (line.empty() || line.rfind("#version", 0) == 0) continue;
        merges.push_back(line);
    }
    doc["model"]["merges"] = std::move(merges);
    // Written compactly with non-ASCII characters left as UTF-8. In strict mode invalid UTF-8
    // throws instead of being replaced.
    return doc.dump(-1, ' ', false, json::error_handler_t::strict);
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    // A failed open needs no test of its own: the stream then ignores the write and stays in its
    // failed state, so the one test after close covers opening, writing and flushing.
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) fail(file, "cannot be written (disk full?)");
}

// Fills dir with the whole model, and throws on the first problem, leaving cleanup to the caller.
// Everything that can be refused from the JSON files and tensor headers is worked out before
// find_aliases and write_model_bin, the steps that read the weights and take long.
void write_model(const ConversionRequest& request, const fs::path& dir) {
    const fs::path config_file = request.source / "config.json";
    const json config = read_json(config_file);
    if (!config.contains("model_type") || config["model_type"] != "whisper")
        fail(config_file, "is not the config of a Whisper model (model_type \"whisper\")");
    SafetensorsCheckpoint checkpoint(request.source);
    // Has to come before the lines that follow: it validates the config sizes that they, and
    // model_config, read without testing.
    Plan plan(checkpoint, config, config_file);
    const int vocab_size = config["vocab_size"].get<int>();
    const std::vector<std::string> tokens = vocabulary(request.source, vocab_size);
    std::string vocabulary_txt;
    for (const auto& t : tokens) {
        // The vocabulary file has one token per line and the line number is the id, so a break
        // inside a token would shift every id after it.
        if (t.find_first_of("\r\n") != std::string::npos)
            throw Error(ErrorKind::model, path_to_utf8(request.source) + ": the token \"" + t +
                                              "\" holds a line break, which the vocabulary file "
                                              "cannot keep");
        vocabulary_txt += t + "\n";
    }
    const json ct2_config = model_config(request.source, config, tokens);
    const std::string tokenizer = tokenizer_json(request.source);

    // Must run before write_model_bin, which treats a variable with an empty alias_of as one to be
    // stored.
    find_aliases(checkpoint, plan.variables());
    Progress progress{request};
    write_model_bin(checkpoint, plan.variables(), dir / "model.bin", progress);
    write_text(dir / "config.json", ct2_config.dump(2) + "\n");
    write_text(dir / "vocabulary.txt", vocabulary_txt);
    write_text(dir / "tokenizer.json", tokenizer);
    std::error_code ec;
    // Optional: a checkpoint without this file still converts. One that exists but cannot be
    // copied ends the conversion.
    if (fs::is_regular_file(request.source / "preprocessor_config.json", ec)) {
        fs::copy_file(request.source / "preprocessor_config.json", dir / "preprocessor_config.json",
                      ec);
        if (ec) fail(dir / "preprocessor_config.json", "cannot be written: " + ec.message());
    }
    // Written last, so an extra file with the name of a generated one replaces it.
    for (const auto& [name, content] : request.extra_files)
        write_text(dir / path_from_utf8(name), content);
}

std::string random_suffix() {
    std::random_device rd;
    char buf[17];
    // Two 32-bit values as eight hex digits each make 16 characters, and the buffer has one more
    // for the closing zero.
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return buf;
}

}  // namespace

// Says only that the expected files are there. Whether the model is a Whisper model is found out
// in write_model, from model_type.
bool is_transformers_checkpoint(const fs::path& dir) { return has_safetensors_checkpoint(dir); }

// Builds the model beside the target and swaps it in by renaming, so the target path shows either
// a complete model or none. An existing target stays untouched until the new one is finished. Any
// failure throws after the temporary folder has been removed as far as possible.
void convert_whisper_checkpoint(const ConversionRequest& request) {
    const fs::path parent = request.target.parent_path();
    const std::string leaf = path_to_utf8(request.target.filename());
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw OsError(ec, "cannot create " + path_to_utf8(parent));
    // Leftovers of a conversion that a crash or a power cut interrupted.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        // rfind with position 0 tests for a prefix. Folders of a conversion still running for the
        // same target would match as well, so a target must have only one conversion at a time.
        if (name.rfind(leaf + "~converting-", 0) == 0 || name.rfind(leaf + "~old-", 0) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    const std::string suffix = random_suffix();
    // A sibling of the target, so that the final rename stays within one folder and does not have
    // to copy data across volumes.
    const fs::path temp = parent / path_from_utf8(leaf + "~converting-" + suffix);
    fs::create_directory(temp, ec);
    if (ec) throw OsError(ec, "cannot create " + path_to_utf8(temp));
    try {
        write_model(request, temp);
        if (fs::exists(request.target, ec)) {
            const fs::path old = parent / path_from_utf8(leaf + "~old-" + suffix);
            // The old model is moved aside first, because renaming a folder onto one that still
            // has files in it fails.
            fs::rename(request.target, old, ec);
            if (ec) throw OsError(ec, "cannot move " + path_to_utf8(request.target) + " aside");
            fs::rename(temp, request.target, ec);
            if (ec) {
                // Puts the old model back under its name. The separate code keeps ec as it was, so
                // the exception reports the failed move and not the outcome of this step.
                std::error_code ignored;
                fs::rename(old, request.target, ignored);
                throw OsError(ec,
                              "cannot move the converted model to " + path_to_utf8(request.target));
            }
            // The new model is already in place, so a failure to delete the old one is not
            // reported; the next conversion to this target tries again in the loop above.
            fs::remove_all(old, ec);
        } else {
            fs::rename(temp, request.target, ec);
            if (ec)
                throw OsError(ec,
                              "cannot move the converted model to " + path_to_utf8(request.target));
        }
    } catch (...) {
        // Catches everything, a cancel included, removes the partial output and passes the
        // original exception on unchanged.
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        throw;
    }
}

}  // namespace voxmere::model_store
