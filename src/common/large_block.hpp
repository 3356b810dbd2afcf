// Memory for the few large blocks of one operation on a large file (its content, the
// list of its keys, the copy of its text).
//
// A block of fresh memory costs a page fault for every 4 KiB page when first written;
// on the virtual machines the platform runs on that is about 4 us a page, more than
// the parsing of the page's text. A block of kLargeBlock bytes or more therefore gets
// a mapping of its own, aligned to 2 MiB and marked for transparent huge pages, so that
// it faults in once per 2 MiB. Smaller blocks, and systems where huge pages are off,
// take the ordinary allocator's or the kernel's usual pages: the marking is a hint and
// nothing depends on it. A thread keeps the last few mapped blocks it freed (up to
// 64 MiB) for its next large file, which needs blocks of the same lengths again; they
// are unmapped when the thread ends.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kelvane::common {

/// The size from which a block gets a mapping of its own.
inline constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

namespace detail {
// Under AddressSanitizer every block comes from operator new, which it guards.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapsLargeBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMapsLargeBlocks = false;
#else
inline constexpr bool kMapsLargeBlocks = true;
#endif
#else
inline constexpr bool kMapsLargeBlocks = true;
#endif
}  // namespace detail

/// `size` bytes, not zero-filled (operator new below kLargeBlock). Throws
/// std::bad_alloc when there is no memory.
void* allocate_block(std::size_t size);
/// Frees a block from allocate_block() of the same `size`.
void free_block(void* block, std::size_t size) noexcept;

/// Frees bytes from allocate_block(); knows their size.
struct BlockDeleter {
  std::size_t size = 0;
  void operator()(char* block) const noexcept { free_block(block, size); }
};
/// An owned block of bytes.
using BlockBytes = std::unique_ptr<char[], BlockDeleter>;
/// allocate_block() of `size` bytes, owned.
inline BlockBytes allocate_bytes(std::size_t size) {
  return BlockBytes(static_cast<char*>(allocate_block(size)), BlockDeleter{size});
}

/// An allocator for containers that may grow large (a vector of a large file's keys).
template <typename T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() noexcept = default;
  template <typename U>
  BlockAllocator(const BlockAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const BlockAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace kelvane::common
