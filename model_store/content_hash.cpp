/*
 * Computes SHA-256 and SHA-1 digests incrementally and applies them to whole files, either to the
 * bare content or to the content behind a git blob header. Both classes pass their buffer, fill
 * count and byte count to feed(), which hands each full 64-byte block to the class's own _block();
 * hex_digest() has finish() add the padding and prints the state words. The file functions read
 * through hash_stream(), so a file of many gigabytes needs only one chunk of memory.
 */
#include "voxmere/content_hash.hpp"

#include <cstring>
#include <fstream>
#include <vector>

#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::model_store {
namespace {

// n must be 1 to 31: with 0 the other shift would be by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

std::uint32_t load_be32(const unsigned char* p) {
    // Each byte is widened before the shift, because an unsigned char would otherwise become a
    // signed int, and a byte of 0x80 or more shifted by 24 would run into its sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

constexpr std::array<std::uint32_t, 64> K256 = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The shared Merkle-Damgard framing of both hashes: 64-byte blocks, 0x80 padding, big-endian
// bit length in the last 8 bytes.
template <typename Block>
void feed(std::array<unsigned char, 64>& buf, std::size_t& buffered, std::uint64_t& length,
          const void* data, std::size_t size, Block&& block) {
    // Between calls buffered stays below 64. For example, 100 bytes into an empty buffer hash one
    // block straight from the input and keep 36; 30 more bytes then take 28 to complete the block
    // and leave 2 in the buffer.
    auto p = static_cast<const unsigned char*>(data);
    length += size;
    if (buffered) {
        const std::size_t take = std::min(size, 64 - buffered);
        std::memcpy(buf.data() + buffered, p, take);
        buffered += take, p += take, size -= take;
        // Still no full block: the input is used up, and falling through would reset buffered and
        // lose the bytes held so far.
        if (buffered < 64) return;
        block(buf.data());
        buffered = 0;
    }
    for (; size >= 64; p += 64, size -= 64) block(p);
    std::memcpy(buf.data(), p, size);
    buffered = size;
}

template <typename Block>
void finish(std::array<unsigned char, 64>& buf, std::size_t buffered, std::uint64_t length,
            Block&& block) {
    // There is always room for this byte, since feed() leaves at most 63 in the buffer. With 55
    // bytes left the marker makes 56 and the length still fits in the same block; with 56 it makes
    // 57, so that block is zero-filled and hashed, and the length goes into a second one.
    buf[buffered++] = 0x80;
    if (buffered > 56) {
        std::memset(buf.data() + buffered, 0, 64 - buffered);
        block(buf.data());
        buffered = 0;
    }
    std::memset(buf.data() + buffered, 0, 56 - buffered);
    // Counts the message only: length was added up in feed(), which the padding does not pass
    // through.
    const std::uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i) buf[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    block(buf.data());
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint32_t, N>& words) {
    // Each word gives eight digits with its leading zeros, so eight words make 64 digits and five
    // make 40, the two lengths by which file_matches_hash() tells the hashes apart.
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint32_t w : words)
        for (int shift = 28; shift >= 0; shift -= 4) out += digits[(w >> shift) & 0xF];
    return out;
}

template <typename Hash>
void hash_stream(Hash& hash, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("ModelError", "cannot read " + path_to_utf8(file));
    std::vector<char> chunk(1 << 20);
    // The last read usually comes up short and sets eof and fail together, yet its gcount() bytes
    // still have to be hashed before the loop ends.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        hash.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() marks a real read error here; fail() is also set by an ordinary end of file.
    if (in.bad()) throw Error("ModelError", "cannot read " + path_to_utf8(file));
}

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::_block(const unsigned char* p) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Working copies: h_ must keep the state from before this block, because the result of the
    // rounds is added to it at the end.
    auto [a, b, c, d, e, f, g, h] = h_;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 =
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
        const std::uint32_t t2 =
            (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable is passed on before it is overwritten, so e takes the
        // old d before d takes c.
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    const std::uint32_t v[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) h_[i] += v[i];
}

void Sha256::update(const void* data, std::size_t size) {
    feed(buf_, buffered_, length_, data, size, [this](const unsigned char* p) { _block(p); });
}

std::string Sha256::hex_digest() {
    // finish() gets the counters by value but writes the padding into buf_ and changes h_, so a
    // second call would hash padding on top of a finished state.
    finish(buf_, buffered_, length_, [this](const unsigned char* p) { _block(p); });
    return to_hex(h_);
}

Sha1::Sha1() : h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha1::_block(const unsigned char* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    // Unlike the SHA-256 schedule, this one only XORs earlier words and rotates the result by one
    // bit.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    auto [a, b, c, d, e] = h_;
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d), k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d, k = 0xCA62C1D6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        // t was computed from the old values first, so the shift down the line may overwrite all
        // five variables.
        e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    const std::uint32_t v[5] = {a, b, c, d, e};
    for (int i = 0; i < 5; ++i) h_[i] += v[i];
}

void Sha1::update(const void* data, std::size_t size) {
    feed(buf_, buffered_, length_, data, size, [this](const unsigned char* p) { _block(p); });
}

std::string Sha1::hex_digest() {
    finish(buf_, buffered_, length_, [this](const unsigned char* p) { _block(p); });
    return to_hex(h_);
}

std::string sha256_file(const std::filesystem::path& file) {
    Sha256 hash;
    hash_stream(hash, file);
    return hash.hex_digest();
}

std::string git_blob_sha1_file(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) throw Error("ModelError", "cannot read " + path_to_utf8(file) + ": " + ec.message());
    Sha1 hash;
    const std::string header = "blob " + std::to_string(size);
    // For a file of 12 bytes this feeds 8 bytes: the seven characters of "blob 12" and the NUL.
    // The size is part of the hash, so a file that changes length between file_size() and the
    // reading gives a digest that fits neither state.
    hash.update(header.c_str(), header.size() + 1);  // with its terminating NUL
    hash_stream(hash, file);
    return hash.hex_digest();
}

}  // namespace voxmere::model_store
