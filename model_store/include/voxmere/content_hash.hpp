// SHA-256 and SHA-1 of byte streams and files, for checking downloaded model files against the
// hashes that the model hub publishes: SHA-256 of the content for large (LFS) files, and the
// git blob hash (SHA-1 of "blob <size>\0" + content) for small ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace voxmere::model_store {

class Sha256 {
  public:
    Sha256();
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Lower-case hex digest; the object is spent afterwards.
    std::string hex_digest();

  private:
    void _block(const unsigned char* p);
    std::array<std::uint32_t, 8> h_;
    std::array<unsigned char, 64> buf_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

class Sha1 {
  public:
    Sha1();
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    std::string hex_digest();

  private:
    void _block(const unsigned char* p);
    std::array<std::uint32_t, 5> h_;
    std::array<unsigned char, 64> buf_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

// Hex digests of a file's content; throw Error("ModelError") when the file cannot be read.
std::string sha256_file(const std::filesystem::path& file);
std::string git_blob_sha1_file(const std::filesystem::path& file);

}  // namespace voxmere::model_store
