// The index of one section's keys: an open-addressing table of entry numbers, a power
// of two in size and at most half full. The keys themselves stay where the document
// keeps them; the index asks for an entry's key through a function. Keys are never
// removed one by one (a section is only cleared whole), so no slot ever needs a
// tombstone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>
#include <vector>

namespace kelvane::ini::detail {

/// The hash of a key. Keys are short: eight bytes at a time, then every bit mixed into
/// every other (the finishing steps of a well-known 64-bit mixer), since the table
/// uses the low bits and keys often differ only in their last bytes.
inline std::uint64_t hash_key(std::string_view key) noexcept {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = key.size() * kMul;
  const char* p = key.data();
  std::size_t n = key.size();
  const auto mix = [&h](std::uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  };
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    mix(word);
    p += 8;
    n -= 8;
  }
  // The last bytes with fixed-size loads: the final eight of a longer key (overlapping
  // the word before), else two halves or single bytes.
  if (n > 0) {
    std::uint64_t word;
    if (key.size() >= 8) {
      std::memcpy(&word, key.data() + key.size() - 8, sizeof word);
    } else if (n >= 4) {
      std::uint32_t first;
      std::uint32_t last;
      std::memcpy(&first, p, sizeof first);
      std::memcpy(&last, p + n - 4, sizeof last);
      word = first | std::uint64_t{last} << 32;
    } else {
      word = static_cast<unsigned char>(p[0]) | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
             std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
    }
    mix(word);
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

class KeyIndex {
 public:
  static constexpr std::uint32_t npos = static_cast<std::uint32_t>(-1);
  /// The smallest table: small enough that a file of many one-key sections costs little
  /// more than its text.
  static constexpr std::size_t kLeastSlots = 4;

  /// An index whose tables come from `memory` (which outlives it).
  explicit KeyIndex(std::pmr::memory_resource* memory = std::pmr::get_default_resource()) : slots_(memory) {}

  /// The entry whose key (`key_of(entry)`) equals `key` of hash `h`, or npos.
  template <typename KeyOf>
  std::uint32_t find(std::string_view key, std::uint64_t h, const KeyOf& key_of) const noexcept {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(h);
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == npos) return npos;
      if (slot.tag == tag && key_of(slot.entry) == key) return slot.entry;
    }
  }

  /// Makes room for one more entry (may throw; the index is unchanged then).
  void reserve_one() {
    if (2 * (std::size_t{used_} + 1) > slots_.size()) grow();
  }
  /// Adds `entry` of hash `h`; reserve_one() made room for it.
  void add(std::uint64_t h, std::uint32_t entry) noexcept {
    place(Slot{static_cast<std::uint32_t>(h), entry});
    ++used_;
  }

  /// Builds the index of the entries [begin, end) at once, in a table of the size they
  /// need. Returns npos, or the first entry whose key equals an earlier one's (the
  /// duplicate that adding them one by one would have found).
  template <typename KeyOf>
  std::uint32_t build(std::uint32_t begin, std::uint32_t end, const KeyOf& key_of) {
    const std::size_t count = end - begin;
    if (count == 0) return npos;
    std::size_t size = kLeastSlots;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, Slot{0, npos});
    const std::size_t mask = size - 1;
    for (std::uint32_t id = begin; id < end; ++id) {
      const std::string_view key = key_of(id);
      const auto tag = static_cast<std::uint32_t>(hash_key(key));
      std::size_t i = tag & mask;
      for (; slots_[i].entry != npos; i = (i + 1) & mask) {
        if (slots_[i].tag == tag && key_of(slots_[i].entry) == key) return id;
      }
      slots_[i] = Slot{tag, id};
    }
    used_ = static_cast<std::uint32_t>(count);
    return npos;
  }

  void clear() noexcept {
    slots_.clear();
    used_ = 0;
  }

 private:
  struct Slot {
    std::uint32_t tag;    ///< low half of the hash
    std::uint32_t entry;  ///< npos for an empty slot
  };
  void place(Slot slot) noexcept;
  void grow();

  std::pmr::vector<Slot> slots_;
  std::uint32_t used_ = 0;
};

}  // namespace kelvane::ini::detail
