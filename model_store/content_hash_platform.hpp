// The platform's hash functions behind content_hash.hpp: one implementation file per OS.
#pragma once

#include <cstddef>

#include "voxmere/content_hash.hpp"

namespace voxmere::model_store::detail {

// Each throws LibraryError naming the platform's library when it fails.
HashState* hash_begin(HashAlgorithm algorithm);
void hash_update(HashState& state, const void* data, std::size_t size);
// Writes the digest (20 or 32 bytes) to out, which has room for 32.
std::size_t hash_finish(HashState& state, unsigned char* out);

}  // namespace voxmere::model_store::detail
