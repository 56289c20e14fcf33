// The ring between the audio callback and the capture thread: one producer, one consumer, and
// a full ring drops the newest block, never one the consumer may be reading.
#include "capture_buffers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

using voxmere::audio::BlockRing;
using voxmere::audio::BlockView;

namespace {

// Every block taken, as its samples joined.
std::vector<std::vector<float>> take_all(BlockRing& ring) {
    std::vector<std::vector<float>> blocks;
    ring.pop_all([&](const BlockView& b) {
        std::vector<float> joined(b.first.begin(), b.first.end());
        joined.insert(joined.end(), b.second.begin(), b.second.end());
        blocks.push_back(std::move(joined));
    });
    return blocks;
}

std::vector<float> block_of(std::size_t n, float value) { return std::vector<float>(n, value); }

}  // namespace

// Catches a ring that makes room by dropping its oldest blocks (the consumer's side), loses
// count, corrupts a block that wraps around the end, or keeps a block larger than itself.
TEST(BlockRing, AFullRingDropsTheNewestBlockAndKeepsWhatItHolds) {
    BlockRing ring(1000, 64);  // 1024 samples
    ASSERT_EQ(ring.capacity(), 1024u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ring.push(block_of(100, static_cast<float>(i)).data(), 100), true) << i;
    EXPECT_FALSE(ring.push(block_of(100, 10.0f).data(), 100));  // 24 samples free
    EXPECT_TRUE(ring.push(block_of(24, 11.0f).data(), 24));     // exactly fills it
    EXPECT_FALSE(ring.push(block_of(1, 12.0f).data(), 1));
    EXPECT_FALSE(ring.push(block_of(2000, 13.0f).data(), 2000));  // larger than the ring
    EXPECT_EQ(ring.dropped_blocks(), 3u);
    EXPECT_EQ(ring.dropped_samples(), 100u + 1 + 2000);
    EXPECT_EQ(ring.used(), 1024u);

    auto blocks = take_all(ring);
    ASSERT_EQ(blocks.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(blocks[i], block_of(100, static_cast<float>(i)));
    EXPECT_EQ(blocks[10], block_of(24, 11.0f));
    EXPECT_EQ(ring.used(), 0u);

    // Wrapping around the end: a block split in two comes back whole and in order.
    std::vector<float> ramp(700);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    ASSERT_TRUE(ring.push(ramp.data(), 500));
    take_all(ring);
    ASSERT_TRUE(ring.push(ramp.data(), ramp.size()));  // from 500 to 1200: wraps at 1024
    blocks = take_all(ring);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], ramp);
}

// The list of block lengths has a bound of its own: many tiny blocks fill it before the
// samples do, and the next one is dropped like any other.
TEST(BlockRing, TheBlockListBoundDropsTheNewestToo) {
    BlockRing ring(1024, 4);
    const float one = 1.0f;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(&one, 1));
    EXPECT_FALSE(ring.push(&one, 1));
    EXPECT_EQ(ring.dropped_blocks(), 1u);
    EXPECT_EQ(take_all(ring).size(), 4u);
    EXPECT_TRUE(ring.push(&one, 1));
}

// One thread pushes numbered blocks of varying sizes as fast as it can, another takes them:
// every accepted block arrives once, whole and in order, and every refused one is counted.
// Under ThreadSanitizer this also checks the ring's memory ordering.
TEST(BlockRing, OneProducerAndOneConsumerLoseNothingTheyAccepted) {
    BlockRing ring(4096, 256);
    constexpr int kBlocks = 20000;
    std::vector<char> accepted(kBlocks, 0);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<float> block(700);
        for (int seq = 0; seq < kBlocks; ++seq) {
            const std::size_t n = 1 + static_cast<std::size_t>(seq * 37 % 700);
            std::fill(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n),
                      static_cast<float>(seq));
            accepted[static_cast<std::size_t>(seq)] = ring.push(block.data(), n) ? 1 : 0;
            if (seq % 64 == 0) std::this_thread::yield();
        }
        done = true;
    });
    std::vector<int> seen;
    std::string failure;
    const auto consume = [&] {
        ring.pop_all([&](const BlockView& b) {
            const float seq = b.first.front();
            const std::size_t n = 1 + static_cast<std::size_t>(static_cast<int>(seq) * 37 % 700);
            if (b.size() != n) failure = "wrong length";
            for (const auto piece : {b.first, b.second})
                for (const float x : piece)
                    if (x != seq) failure = "mixed samples";
            seen.push_back(static_cast<int>(seq));
        });
    };
    while (!done) consume();
    producer.join();
    consume();
    EXPECT_EQ(failure, "");
    std::vector<int> expected;
    for (int seq = 0; seq < kBlocks; ++seq)
        if (accepted[static_cast<std::size_t>(seq)]) expected.push_back(seq);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ring.dropped_blocks(), static_cast<std::uint64_t>(kBlocks) - expected.size());
}
