// The xxhash library's XXH3 built for AVX2, so the avx2 variant is measured against the library at
// the same instruction level (the benchmark's own translation unit gets the default SSE2 build).
#include <cstddef>
#include <cstdint>

#include "xxhash.h"

uint64_t Xxh3Avx2WithSecret(const void* input, size_t length, const void* secret, size_t secret_size) {
  return XXH3_64bits_withSecret(input, length, secret, secret_size);
}
