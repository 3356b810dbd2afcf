#include "common/large_block.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kelvane::common::allocate_block;
using kelvane::common::BlockAllocator;
using kelvane::common::free_block;
using kelvane::common::kLargeBlock;

TEST(LargeBlock, BlocksOnBothSidesOfTheMappingSizeHoldWhatIsWritten) {
  for (const std::size_t size : {std::size_t{1}, kLargeBlock - 1, kLargeBlock, kLargeBlock + 4097, 3 * kLargeBlock}) {
    auto* block = static_cast<unsigned char*>(allocate_block(size));
    if (size >= kLargeBlock && kelvane::common::detail::kMapsLargeBlocks) {
      // A mapping of its own, starting on a huge page.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (std::size_t{2} << 20), 0u) << size;
    }
    std::memset(block, 0xA5, size);
    EXPECT_EQ(block[0], 0xA5);
    EXPECT_EQ(block[size - 1], 0xA5);
    free_block(block, size);
  }
}

TEST(LargeBlock, AVectorGrowingPastTheMappingSizeKeepsItsElements) {
  std::vector<std::uint64_t, BlockAllocator<std::uint64_t>> values;
  const std::size_t count = 3 * kLargeBlock / sizeof(std::uint64_t);
  for (std::uint64_t i = 0; i < count; ++i) values.push_back(i * 7);
  bool all_kept = true;
  for (std::uint64_t i = 0; i < count; ++i) all_kept = all_kept && values[i] == i * 7;
  EXPECT_TRUE(all_kept);
  values.clear();
  values.shrink_to_fit();
  EXPECT_EQ(values.capacity(), 0u);
}

// Whether [block, block + size) is mapped: msync fails with ENOMEM where it is not.
bool mapped(void* block, std::size_t size) { return ::msync(block, size, MS_ASYNC) == 0; }

// Every byte of [block, block + size) equals `value`.
bool filled(const void* block, std::size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

TEST(LargeBlock, AThreadReusesTheBlocksItFreedAndUnmapsThemWhenItEnds) {
  if (!kelvane::common::detail::kMapsLargeBlocks) GTEST_SKIP() << "every block comes from operator new here";
  constexpr std::size_t kSize = kLargeBlock + 1;      // 6 MiB mapped
  constexpr std::size_t kBig = 16 * kLargeBlock + 1;  // 66 MiB mapped: more than a thread keeps
  std::vector<std::pair<void*, std::size_t>> kept;
  std::thread([&] {
    void* first = allocate_block(kSize);
    std::memset(first, 0x11, kSize);
    free_block(first, kSize);
    EXPECT_TRUE(mapped(first, kSize));

    // The same length again: the same block, whole and writable.
    void* again = allocate_block(kSize + 4096);
    EXPECT_EQ(again, first);
    std::memset(again, 0x22, kSize + 4096);
    EXPECT_TRUE(filled(again, kSize + 4096, 0x22));
    // Another length: a mapping of its own.
    void* other = allocate_block(2 * kLargeBlock);
    EXPECT_NE(other, again);
    std::memset(other, 0x33, 2 * kLargeBlock);
    EXPECT_TRUE(filled(again, kSize + 4096, 0x22));

    // A block that would pass the limit is unmapped at once.
    void* big = allocate_block(kBig);
    std::memset(big, 0x44, kBig);
    free_block(big, kBig);
    EXPECT_FALSE(mapped(big, kBig));

    free_block(again, kSize + 4096);
    free_block(other, 2 * kLargeBlock);
    EXPECT_TRUE(mapped(again, kSize));
    EXPECT_TRUE(mapped(other, 2 * kLargeBlock));
    kept = {{again, kSize}, {other, 2 * kLargeBlock}};
  }).join();
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& [block, size] : kept) EXPECT_FALSE(mapped(block, size));
}

}  // namespace
