#include "common/large_block.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace kelvane::common {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::size_t round_up(std::size_t size, std::size_t to) noexcept { return (size + to - 1) / to * to; }

}  // namespace

void* allocate_block(std::size_t size) {
  if (size < kLargeBlock || !detail::kMapsLargeBlocks) return ::operator new(size);
  // Whole huge pages: the last one too is mapped in one piece when touched.
  if (size > static_cast<std::size_t>(-1) - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t length = round_up(size, kHugePage);
  // Linux aligns a mapping of whole huge pages to a huge page itself (since 6.7); where
  // it does not, one huge page more is mapped, so that an aligned start lies inside,
  // and what lies before and after it is unmapped again.
  void* raw = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* block = static_cast<char*>(raw);
  if (reinterpret_cast<std::uintptr_t>(block) % kHugePage != 0) {
    ::munmap(raw, length);
    const std::size_t mapped = length + kHugePage;
    raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::size_t head = round_up(start, kHugePage) - start;
    block = static_cast<char*>(raw) + head;
    if (head != 0) ::munmap(raw, head);
    const std::size_t tail = mapped - head - length;
    if (tail != 0) ::munmap(block + length, tail);
  }
  // A hint only: without huge pages the block is ordinary memory.
  (void)::madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void free_block(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size < kLargeBlock || !detail::kMapsLargeBlocks) {
    ::operator delete(block);
    return;
  }
  ::munmap(block, round_up(size, kHugePage));
}

}  // namespace kelvane::common
