/*
 * Computes lower-case hex digests of byte streams and whole files on top of the per-platform
 * functions in `detail`. A hash object starts its platform state when constructed, takes bytes
 * through any number of updates, and is finished once by the hex digest call. The file functions
 * feed a file through the same path in chunks, so memory use does not grow with file size.
 */
#include "voxmere/content_hash.hpp"

#include <fstream>
#include <vector>

#include "content_hash_platform.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::model_store {
namespace {

template <typename Hasher>
void hash_stream(Hasher& hash, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error(ErrorKind::model, "cannot read " + path_to_utf8(file));
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and ends the loop, yet its bytes still count: 2.5
        // MiB arrives as 1, 1 and 0.5 MiB.
        hash.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets eof and fail too, so only bad tells a read error apart.
    if (in.bad()) throw Error(ErrorKind::model, "cannot read " + path_to_utf8(file));
}

}  // namespace

template <HashAlgorithm Algorithm>
Hash<Algorithm>::Hash() : state_(detail::hash_begin(Algorithm)) {}

template <HashAlgorithm Algorithm>
void Hash<Algorithm>::update(const void* data, std::size_t size) {
    detail::hash_update(*state_, data, size);
}

template <HashAlgorithm Algorithm>
std::string Hash<Algorithm>::hex_digest() {
    unsigned char digest[32];
    const std::size_t size = detail::hash_finish(*state_, digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xF];
    }
    return out;
}

// The member templates are defined in this source file, so another algorithm needs its own
// instantiation here to link.
template class Hash<HashAlgorithm::sha1>;
template class Hash<HashAlgorithm::sha256>;

std::string sha256_file(const std::filesystem::path& file) {
    Sha256 hash;
    hash_stream(hash, file);
    return hash.hex_digest();
}

std::string git_blob_sha1_file(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec)
        throw Error(ErrorKind::model, "cannot read " + path_to_utf8(file) + ": " + ec.message());
    Sha1 hash;
    const std::string header = "blob " + std::to_string(size);
    // For 12 bytes of content this hashes "blob 12" and the NUL, 8 bytes.
    hash.update(header.c_str(), header.size() + 1);  // with its terminating NUL
    hash_stream(hash, file);
    return hash.hex_digest();
}

}  // namespace voxmere::model_store
