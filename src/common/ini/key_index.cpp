#include "common/ini/key_index.hpp"

#include <utility>

namespace kelvane::ini::detail {

void KeyIndex::place(Slot slot) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot.tag & mask;
  while (slots_[i].entry != npos) i = (i + 1) & mask;
  slots_[i] = slot;
}

void KeyIndex::grow() {
  // The tag is the hash's low half, where probing starts: no key is read or hashed again.
  // The larger table is made first, so that a failure leaves the index as it was.
  std::pmr::vector<Slot> old(slots_.empty() ? kLeastSlots : 2 * slots_.size(), Slot{0, npos}, slots_.get_allocator());
  slots_.swap(old);
  for (const Slot& slot : old) {
    if (slot.entry != npos) place(slot);
  }
}

}  // namespace kelvane::ini::detail
