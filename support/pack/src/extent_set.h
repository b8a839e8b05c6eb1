// The byte ranges of a pack that a walk has already taken. A sound pack is a tree of entries that lie
// side by side: no entry is reached twice and none overlaps another, so the entries a walk reaches
// never add up to more than the file. Claiming a range that touches one already taken is refused, which
// stops loops, shared chains and entries laid over each other at the first repeat.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>

namespace pack_io {

class ExtentSet {
 public:
  // Takes [begin, end); false (and nothing taken) when it overlaps a range already taken or is empty.
  // May throw std::bad_alloc, like every container of the pack library; the public operations catch it.
  bool Claim(int64_t begin, int64_t end) {
    if (end <= begin) return false;
    auto after = m_ranges.lower_bound(begin);  // first range starting at or after begin
    if (after != m_ranges.end() && after->first < end) return false;
    if (after != m_ranges.begin() && std::prev(after)->second > begin) return false;
    m_ranges.emplace_hint(after, begin, end);
    return true;
  }
  void Clear() { m_ranges.clear(); }
  size_t Count() const { return m_ranges.size(); }

 private:
  std::map<int64_t, int64_t> m_ranges;  // begin -> end
};

}  // namespace pack_io
