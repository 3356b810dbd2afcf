#include "common/large_block.hpp"

#include <array>
#include <cstdint>

#include <sys/mman.h>

namespace kelvane::common {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::size_t round_up(std::size_t size, std::size_t to) noexcept { return (size + to - 1) / to * to; }

// The mapped blocks that a thread freed last, kept for its next large file: an edit
// of a large file maps blocks of the same lengths again (its content, its keys, the
// document's storage), and each fresh huge page is zero-filled by the kernel when first
// touched, some 13 % of the CPU of an update at 100,000 keys. A kept block is marked
// MADV_FREE, so that the kernel may take its pages back when memory runs short (a page
// taken back reads as zeros when touched again; nothing relies on the content). The
// blocks go with the thread.
thread_local bool t_kept_blocks_gone = false;  // the thread's KeptBlocks is destroyed

class KeptBlocks {
 public:
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    for (std::size_t i = 0; i < count_; ++i) ::munmap(kept_[i].block, kept_[i].length);
    count_ = 0;
    t_kept_blocks_gone = true;
  }

  // A kept block of exactly `length` bytes, or null.
  void* take(std::size_t length) noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept_[i].length != length) continue;
      void* block = kept_[i].block;
      kept_[i] = kept_[--count_];
      bytes_ -= length;
      return block;
    }
    return nullptr;
  }

  // Keeps the block, or false when there is no room for it.
  bool keep(void* block, std::size_t length) noexcept {
    if (count_ == kept_.size() || bytes_ + length > kMaxBytes) return false;
    if (::madvise(block, length, MADV_FREE) != 0) return false;
    kept_[count_++] = Slot{block, length};
    bytes_ += length;
    return true;
  }

 private:
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  struct Slot {
    void* block = nullptr;
    std::size_t length = 0;
  };
  std::array<Slot, 6> kept_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// Null once the thread's blocks are gone (a block freed by a later destructor of the
// exiting thread is unmapped at once).
KeptBlocks* kept_blocks() noexcept {
  if (t_kept_blocks_gone) return nullptr;
  thread_local KeptBlocks kept;
  return &kept;
}

}  // namespace

void* allocate_block(std::size_t size) {
  if (size < kLargeBlock || !detail::kMapsLargeBlocks) return ::operator new(size);
  // Whole huge pages: the last one too is mapped in one piece when touched.
  if (size > static_cast<std::size_t>(-1) - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t length = round_up(size, kHugePage);
  if (KeptBlocks* kept = kept_blocks()) {
    if (void* block = kept->take(length)) return block;
  }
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
  const std::size_t length = round_up(size, kHugePage);
  KeptBlocks* kept = kept_blocks();
  if (kept == nullptr || !kept->keep(block, length)) ::munmap(block, length);
}

}  // namespace kelvane::common
