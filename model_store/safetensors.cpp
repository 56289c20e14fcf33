/*
 * Opens safetensors checkpoints, whether one file or several shards, and hands out tensor data by
 * byte offset. A SafetensorsFile parses and checks the whole header in its constructor, so later
 * reads can rely on tensor ranges that lie inside the file and do not overlap.
 * SafetensorsCheckpoint picks the shard files, joins their tensors into one name index and routes
 * each read to the file that owns the tensor. The TensorInfo pointers it returns point into those
 * files' tables and must not outlive the checkpoint.
 */
#include "voxmere/safetensors.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::model_store {
namespace fs = std::filesystem;
using json = nlohmann::json;
namespace {

// The format's own limit; a larger header is a damaged or hostile file.
constexpr std::uint64_t MAX_HEADER_BYTES = 100u << 20;

[[noreturn]] void fail(const fs::path& file, const std::string& message) {
    throw Error(ErrorKind::model, path_to_utf8(file) + ": " + message);
}

std::uint64_t checked_uint(const json& value, const fs::path& file, const std::string& what) {
    // The JSON library stores a parsed non-negative integer as unsigned, so this refuses -1 as
    // well as 2.0 and strings.
    if (!value.is_number_unsigned()) fail(file, what + " is not a non-negative integer");
    return value.get<std::uint64_t>();
}

}  // namespace

std::size_t safetensors_dtype_size(const std::string& dtype) {
    static const std::map<std::string, std::size_t> sizes = {
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1},
        {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},
        {"U32", 4},  {"F32", 4}, {"I64", 8}, {"U64", 8},     {"F64", 8}};
    const auto it = sizes.find(dtype);
    // Zero marks an unknown dtype; callers that divide by the size need a dtype that was checked
    // first.
    return it == sizes.end() ? 0 : it->second;
}

SafetensorsFile::SafetensorsFile(const fs::path& path, std::size_t index) : path_(path) {
    in_.open(path, std::ios::binary);
    if (!in_) fail(path, "cannot be opened");
    std::error_code ec;
    const std::uint64_t file_size = fs::file_size(path, ec);
    if (ec) fail(path, "cannot be read: " + ec.message());
    unsigned char length_bytes[8];
    if (file_size < 8 || !in_.read(reinterpret_cast<char*>(length_bytes), 8))
        fail(path, "is too short to be a safetensors file (truncated?)");
    std::uint64_t header_size = 0;
    // The length is little-endian: starting from the last byte, each step shifts the sum up by
    // eight bits, so the bytes 10 02 and six zeros give 0x0210, or 528, on any machine.
    for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | length_bytes[i];
    if (header_size > MAX_HEADER_BYTES || header_size > file_size - 8)
        fail(path, "its header length (" + std::to_string(header_size) +
                       " bytes) does not fit in the file of " + std::to_string(file_size) +
                       " bytes (truncated or not a safetensors file)");
    std::string header(header_size, '\0');
    if (!in_.read(header.data(), static_cast<std::streamsize>(header_size)))
        fail(path, "its header cannot be read");
    const json doc = json::parse(header, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) fail(path, "its header is not a JSON object");

    const std::uint64_t data_start = 8 + header_size;
    const std::uint64_t data_size = file_size - data_start;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [name, entry] : doc.items()) {
        if (name == "__metadata__") continue;
        const std::string what = "tensor \"" + name + "\"";
        if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() ||
            !entry.contains("shape") || !entry["shape"].is_array() ||
            !entry.contains("data_offsets") || !entry["data_offsets"].is_array() ||
            entry["data_offsets"].size() != 2)
            fail(path, what + " lacks its dtype, shape or data offsets");
        TensorInfo t;
        t.name = name;
        t.file = index;
        t.dtype = entry["dtype"].get<std::string>();
        const std::size_t element = safetensors_dtype_size(t.dtype);
        if (element == 0) fail(path, what + " has the unknown dtype \"" + t.dtype + "\"");
        std::uint64_t count = 1;
        for (const auto& dim : entry["shape"]) {
            t.shape.push_back(checked_uint(dim, path, what + ": a dimension"));
            // Dividing the maximum by the dimension and the element size keeps both count and
            // count * element from overflowing. A zero dimension skips the division and makes the
            // count 0; an empty shape leaves it at 1, a single value.
            if (t.shape.back() &&
                count > std::numeric_limits<std::uint64_t>::max() / t.shape.back() / element)
                fail(path, what + " is impossibly large");
            count *= t.shape.back();
        }
        const std::uint64_t begin = checked_uint(entry["data_offsets"][0], path, what + ": begin");
        const std::uint64_t end = checked_uint(entry["data_offsets"][1], path, what + ": end");
        // The byte range has to match the shape exactly: an F16 tensor of shape [2, 3] has 6
        // values and needs end - begin to be 12.
        if (begin > end || end - begin != count * element)
            fail(path, what + ": its data offsets [" + std::to_string(begin) + ", " +
                           std::to_string(end) + "] do not hold " + std::to_string(count) +
                           " values of " + t.dtype);
        if (end > data_size)
            fail(path, what + " ends at byte " + std::to_string(end) +
                           " of the data, but the "
                           "file holds only " +
                           std::to_string(data_size) + " bytes of data (truncated?)");
        // Header offsets count from the end of the header; begin is stored as a position in the
        // file, ready for seeking.
        t.begin = data_start + begin;
        t.size = end - begin;
        // Empty tensors own no bytes, so they cannot overlap anything and stay out of the test.
        if (t.size) ranges.emplace_back(begin, end);
        tensors_.emplace(name, std::move(t));
    }
    // Once sorted by start, comparing neighbours is enough: if any two ranges overlap, some
    // adjacent pair does too. Ranges that merely touch, such as 0 to 12 and 12 to 20, pass.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
            fail(path, "its header gives two tensors overlapping data (bytes " +
                           std::to_string(ranges[i].first) + " to " +
                           std::to_string(ranges[i - 1].second) + ")");
}

void SafetensorsFile::read(const TensorInfo& tensor, std::uint64_t offset, void* out,
                           std::size_t size) {
    // The offset is compared first so that the subtraction cannot wrap below zero.
    if (offset > tensor.size || size > tensor.size - offset)
        fail(path_, "read past the end of tensor \"" + tensor.name + "\"");
    // A failed read leaves error flags on the stream that would make the next seek fail. Seek and
    // read share one stream position, so calls on the same object must not run at the same time.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(tensor.begin + offset));
    if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(size)))
        fail(path_, "the data of tensor \"" + tensor.name + "\" cannot be read (truncated?)");
}

SafetensorsCheckpoint::SafetensorsCheckpoint(const fs::path& dir) {
    std::vector<fs::path> paths;
    const fs::path index_path = dir / "model.safetensors.index.json";
    std::error_code ec;
    if (fs::is_regular_file(index_path, ec)) {
        std::ifstream in(index_path, std::ios::binary);
        const json index = json::parse(in, nullptr, false);
        if (index.is_discarded() || !index.is_object() || !index.contains("weight_map") ||
            !index["weight_map"].is_object())
            fail(index_path, "has no \"weight_map\" object");
        // Many tensors name the same shard; the set lists each file once and in name order.
        std::set<std::string> shards;
        for (const auto& [tensor, shard] : index["weight_map"].items()) {
            if (!shard.is_string())
                fail(index_path, "the shard of \"" + tensor + "\" is not a name");
            const std::string name = shard.get<std::string>();
            // Shards are files beside the index, never a path elsewhere.
            if (name.empty() || name.front() == '.' ||
                name.find_first_of("/\\:") != std::string::npos)
                fail(index_path,
                     "names the shard \"" + name + "\", which is not a plain file name");
            shards.insert(name);
        }
        if (shards.empty()) fail(index_path, "names no shard");
        for (const auto& name : shards) paths.push_back(dir / path_from_utf8(name));
        description_ = path_to_utf8(index_path);
    } else {
        paths.push_back(dir / "model.safetensors");
        description_ = path_to_utf8(paths.back());
    }
    for (const auto& p : paths) {
        if (!fs::is_regular_file(p, ec)) fail(p, "is missing");
        // The size before the push is the new file's position in files_; TensorInfo::file carries
        // it back to file_of and read. The unique_ptr keeps the file object in place while files_
        // grows, so the pointers in index_ stay valid.
        files_.push_back(std::make_unique<SafetensorsFile>(p, files_.size()));
        for (const auto& [name, info] : files_.back()->tensors()) {
            if (!index_.emplace(name, &info).second)
                fail(p, "holds tensor \"" + name + "\", which another shard holds too");
        }
    }
}

const TensorInfo* SafetensorsCheckpoint::find(const std::string& name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

const fs::path& SafetensorsCheckpoint::file_of(const TensorInfo& tensor) const {
    return files_.at(tensor.file)->path();
}

void SafetensorsCheckpoint::read(const TensorInfo& tensor, std::uint64_t offset, void* out,
                                 std::size_t size) {
    files_.at(tensor.file)->read(tensor, offset, out, size);
}

std::string SafetensorsCheckpoint::describe() const { return description_; }

bool has_safetensors_checkpoint(const fs::path& dir) {
    // Looks only at which files exist; their contents are tested when the checkpoint is opened.
    std::error_code ec;
    return fs::is_regular_file(dir / "config.json", ec) &&
           (fs::is_regular_file(dir / "model.safetensors", ec) ||
            fs::is_regular_file(dir / "model.safetensors.index.json", ec));
}

}  // namespace voxmere::model_store
