// Hashes through Windows' CNG (BCrypt).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "content_hash_platform.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::model_store::detail {

struct HashState {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;  // the hash object's memory, ours to provide
    ULONG digest_size = 0;
};

namespace {

void check(NTSTATUS status, const char* call) {
    // Negative NTSTATUS values are errors; zero and the positive informational codes pass.
    if (status >= 0) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw LibraryError("BCrypt", std::string(call) + " failed with NTSTATUS " + code);
}

// Reads a property whose value is a single DWORD, as both lengths asked for below are.
ULONG property(BCRYPT_ALG_HANDLE algorithm, LPCWSTR name) {
    DWORD value = 0;
    ULONG got = 0;
    check(
        BCryptGetProperty(algorithm, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &got, 0),
        "BCryptGetProperty");
    return value;
}

}  // namespace

void HashStateDeleter::operator()(HashState* state) const noexcept {
    // The order matters: the hash goes before its provider, and both before the delete that frees
    // the object buffer the hash works in.
    if (state->hash != nullptr) BCryptDestroyHash(state->hash);
    if (state->algorithm != nullptr) BCryptCloseAlgorithmProvider(state->algorithm, 0);
    delete state;
}

HashState* hash_begin(HashAlgorithm algorithm) {
    // If a later step throws, the deleter closes just the handles opened so far, the others still
    // being null.
    std::unique_ptr<HashState, HashStateDeleter> state(new HashState);
    check(BCryptOpenAlgorithmProvider(
              &state->algorithm,
              algorithm == HashAlgorithm::sha256 ? BCRYPT_SHA256_ALGORITHM : BCRYPT_SHA1_ALGORITHM,
              nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    // Sized before the hash is created and left alone afterwards, because BCrypt keeps working in
    // this memory and a reallocation would pull it away.
    state->object.resize(property(state->algorithm, BCRYPT_OBJECT_LENGTH));
    state->digest_size = property(state->algorithm, BCRYPT_HASH_LENGTH);
    // hash_finish() writes this many bytes into a caller's buffer with room for 32.
    if (state->digest_size > 32)
        throw LibraryError("BCrypt",
                           "a digest of " + std::to_string(state->digest_size) + " bytes");
    check(BCryptCreateHash(state->algorithm, &state->hash, state->object.data(),
                           static_cast<ULONG>(state->object.size()), nullptr, 0, 0),
          "BCryptCreateHash");
    return state.release();
}

void hash_update(HashState& state, const void* data, std::size_t size) {
    auto p = static_cast<PUCHAR>(const_cast<void*>(data));  // BCrypt only reads it
    while (size > 0) {
        // BCryptHashData takes a 32-bit length, so larger input goes in pieces of at most 1 GiB:
        // 2.5 GiB becomes 1, 1 and 0.5. A size of 0 makes no call.
        const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        check(BCryptHashData(state.hash, p, piece, 0), "BCryptHashData");
        p += piece, size -= piece;
    }
}

std::size_t hash_finish(HashState& state, unsigned char* out) {
    // BCrypt requires the output length to equal the algorithm's digest length, hence the stored
    // size and not the buffer's 32.
    check(BCryptFinishHash(state.hash, out, state.digest_size, 0), "BCryptFinishHash");
    return state.digest_size;
}

}  // namespace voxmere::model_store::detail
