// SHA-256 and SHA-1 of byte streams and files, for checking downloaded model files against the
// hashes that the model hub publishes: SHA-256 of the content for large (LFS) files, and the
// git blob hash (SHA-1 of "blob <size>\0" + content) for small ones. The hashing itself is the
// platform's (libcrypto on Linux, BCrypt on Windows); a failure of it raises LibraryError.
//
// One hash object belongs to one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace voxmere::model_store {

enum class HashAlgorithm { sha1, sha256 };

namespace detail {
struct HashState;  // the platform's hash object
struct HashStateDeleter {
    void operator()(HashState* state) const noexcept;
};
}  // namespace detail

template <HashAlgorithm Algorithm>
class Hash {
  public:
    Hash();
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Lower-case hex digest; the object is spent afterwards.
    std::string hex_digest();

  private:
    std::unique_ptr<detail::HashState, detail::HashStateDeleter> state_;
};

using Sha256 = Hash<HashAlgorithm::sha256>;
using Sha1 = Hash<HashAlgorithm::sha1>;

// Hex digests of a file's content; throw Error(ErrorKind::model) when the file cannot be read.
std::string sha256_file(const std::filesystem::path& file);
std::string git_blob_sha1_file(const std::filesystem::path& file);

}  // namespace voxmere::model_store
