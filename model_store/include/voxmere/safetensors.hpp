// Reading tensors out of safetensors files without loading them whole.
//
// A safetensors file is an 8-byte little-endian header length, a JSON header that maps each
// tensor name to {"dtype", "shape", "data_offsets": [begin, end]} (offsets into the data that
// follows the header), and the data. Opening a file reads and checks the header only: every
// tensor's byte range must lie inside the file, match its shape and dtype, and overlap no
// other. The data is then read piece by piece, so a checkpoint of any size needs only as much
// memory as the caller's buffer.
//
// A checkpoint is one model.safetensors or the shards that model.safetensors.index.json names.
// Every failure is Error(ErrorKind::model) with a message that names the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace voxmere::model_store {

struct TensorInfo {
    std::string name;
    std::string dtype;  // as the header spells it: "F32", "F16", "BF16", ...
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0;  // byte offset of the data in the file
    std::uint64_t size = 0;   // bytes
    std::size_t file = 0;     // index into the checkpoint's files
};

// The size in bytes of one element of a safetensors dtype; 0 for a name the format does not
// define.
std::size_t safetensors_dtype_size(const std::string& dtype);

class SafetensorsFile {
  public:
    // index: what the tensors' TensorInfo::file says, for a checkpoint of several files.
    explicit SafetensorsFile(const std::filesystem::path& path, std::size_t index = 0);
    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
    // Reads size bytes at offset from the start of the tensor's data.
    void read(const TensorInfo& tensor, std::uint64_t offset, void* out, std::size_t size);

  private:
    std::filesystem::path path_;
    std::ifstream in_;
    std::map<std::string, TensorInfo> tensors_;
};

class SafetensorsCheckpoint {
  public:
    // dir holds model.safetensors, or model.safetensors.index.json and its shards (which must
    // be plain file names in dir). The index wins when both are there, as Transformers does.
    explicit SafetensorsCheckpoint(const std::filesystem::path& dir);
    // nullptr when no file holds the tensor.
    const TensorInfo* find(const std::string& name) const;
    // The file that holds a tensor, for messages.
    const std::filesystem::path& file_of(const TensorInfo& tensor) const;
    void read(const TensorInfo& tensor, std::uint64_t offset, void* out, std::size_t size);
    // The file a missing tensor would be expected in, for messages.
    std::string describe() const;

  private:
    std::vector<std::unique_ptr<SafetensorsFile>> files_;
    std::map<std::string, const TensorInfo*> index_;
    std::string description_;
};

// Whether dir holds a checkpoint in the safetensors layout of Transformers (config.json and
// model.safetensors or its index).
bool has_safetensors_checkpoint(const std::filesystem::path& dir);

}  // namespace voxmere::model_store
