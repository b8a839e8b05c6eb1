// Content for tests and benchmarks that compresses about as well as game data (to a third): random
// words and line ends, with one byte of noise behind each word. The same seed gives the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace packtest {

inline std::vector<uint8_t> SampleContent(size_t size, uint32_t seed) {
  static const char* const words[] = {"sword ", "shield ", "potion ", "dragon ", "castle ", "ember ", "rune ", "\r\n"};
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1664525u + 1013904223u;
    const char* word = words[(state >> 24) & 7];
    out.insert(out.end(), word, word + std::strlen(word));
    out.push_back(uint8_t(state >> 8));
  }
  out.resize(size);
  return out;
}

}  // namespace packtest
