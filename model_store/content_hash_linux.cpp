// Hashes through OpenSSL's libcrypto (EVP digests).
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "content_hash_platform.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::model_store::detail {

struct HashState {
    EVP_MD_CTX* context;
};

namespace {

[[noreturn]] void fail(const char* call) {
    // Takes the oldest entry off this thread's OpenSSL error queue; a code of 0 means the queue
    // was empty, and the default text stands.
    const unsigned long code = ERR_get_error();
    char text[256] = "no further detail";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    throw LibraryError("OpenSSL", std::string(call) + " failed: " + text);
}

}  // namespace

void HashStateDeleter::operator()(HashState* state) const noexcept {
    // Also runs for a state whose context was never created, since freeing a null context does
    // nothing.
    EVP_MD_CTX_free(state->context);
    delete state;
}

HashState* hash_begin(HashAlgorithm algorithm) {
    // Owned from the start, so that a throw from fail() below frees the state and its context;
    // release() hands both to the caller only on success.
    std::unique_ptr<HashState, HashStateDeleter> state(new HashState{nullptr});
    state->context = EVP_MD_CTX_new();
    if (state->context == nullptr) fail("EVP_MD_CTX_new");
    const EVP_MD* md = algorithm == HashAlgorithm::sha256 ? EVP_sha256() : EVP_sha1();
    if (EVP_DigestInit_ex(state->context, md, nullptr) != 1) fail("EVP_DigestInit_ex");
    return state.release();
}

void hash_update(HashState& state, const void* data, std::size_t size) {
    // An empty chunk, such as the last read of a file whose length is an exact multiple of the
    // buffer, changes nothing and skips the library call.
    if (size != 0 && EVP_DigestUpdate(state.context, data, size) != 1) fail("EVP_DigestUpdate");
}

std::size_t hash_finish(HashState& state, unsigned char* out) {
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state.context, out, &size) != 1) fail("EVP_DigestFinal_ex");
    return size;
}

}  // namespace voxmere::model_store::detail
