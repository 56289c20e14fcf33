// The hashes that check downloaded model files, against published test vectors.
#include "voxmere/content_hash.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace voxmere::model_store {
namespace {

struct Vector {
    std::string input;
    const char* sha256;
    const char* sha1;
};

// FIPS 180 examples, including the two-block message and one that fills a block exactly past
// the padding boundary.
const Vector VECTORS[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(ContentHash, MatchesPublishedVectorsInOneOrManyUpdates) {
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.input.substr(0, 20));
        Sha256 a;
        a.update(v.input);
        EXPECT_EQ(a.hex_digest(), v.sha256);
        Sha1 b;
        b.update(v.input);
        EXPECT_EQ(b.hex_digest(), v.sha1);
        // Uneven pieces cross the 64-byte block boundaries at every offset.
        Sha256 c;
        Sha1 d;
        for (std::size_t at = 0, step = 1; at < v.input.size(); at += step, step = step % 97 + 1) {
            c.update(std::string_view(v.input).substr(at, step));
            d.update(std::string_view(v.input).substr(at, step));
        }
        EXPECT_EQ(c.hex_digest(), v.sha256);
        EXPECT_EQ(d.hex_digest(), v.sha1);
    }
}

// Files: SHA-256 of the content, and git's blob hash (what `git hash-object` prints).
TEST(ContentHash, FileDigestsAndGitBlobHash) {
    voxmere::testing::TempDir tmp;
    voxmere::testing::write_file(tmp / "hello.txt", "hello\n");
    voxmere::testing::write_file(tmp / "empty", "");
    EXPECT_EQ(sha256_file(tmp / "hello.txt"),
              "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
    EXPECT_EQ(git_blob_sha1_file(tmp / "hello.txt"), "ce013625030ba8dba906f756967f9e9ca394464a");
    EXPECT_EQ(git_blob_sha1_file(tmp / "empty"), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_THROW(sha256_file(tmp / "absent"), std::exception);
}

}  // namespace
}  // namespace voxmere::model_store
