#include "common/large_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

}  // namespace
