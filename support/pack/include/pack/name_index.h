// Listing positions by name hash, so that a lookup in a large directory does not pass every item: a
// copy into a directory of n entries looks up each of them, which a scan would make n * n. Built on the
// first lookup that needs it; a change it cannot follow drops it, and it is built again when needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace pack_io {

class NameIndex {
 public:
  // Listings up to this size are scanned: building costs more than it saves.
  static constexpr size_t kScanLimit = 32;

  void Drop() noexcept {
    m_positions.clear();
    m_built = false;
  }

  // The first position whose hash is `hash` and for which match(position) holds; -1 when none.
  template <typename Match>
  int Find(const std::vector<uint32_t>& hashes, uint32_t hash, Match match) {
    if (hashes.size() < kScanLimit || !Build(hashes)) {
      for (size_t i = 0; i < hashes.size(); ++i)
        if (hashes[i] == hash && match(i)) return int(i);
      return -1;
    }
    int found = -1;
    const auto range = m_positions.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
      if ((found < 0 || it->second < found) && match(size_t(it->second))) found = it->second;
    return found;
  }

  // The listing got `hash` at `position` (its new last item).
  void Added(uint32_t hash, size_t position) noexcept {
    if (!m_built) return;
    try {
      m_positions.emplace(hash, int32_t(position));
    } catch (...) {
      Drop();  // scanned until it can be built again
    }
  }

 private:
  bool Build(const std::vector<uint32_t>& hashes) noexcept {
    if (m_built) return true;
    try {
      m_positions.reserve(hashes.size());
      for (size_t i = 0; i < hashes.size(); ++i)
        m_positions.emplace(hashes[i], int32_t(i));
      m_built = true;
    } catch (...) {
      Drop();
    }
    return m_built;
  }

  std::unordered_multimap<uint32_t, int32_t> m_positions;
  bool m_built = false;
};

}  // namespace pack_io
