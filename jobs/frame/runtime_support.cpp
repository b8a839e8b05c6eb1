// Byte routines for the Windows library, which links no C runtime. The compiler emits calls to
// these for copies and fills whose size it does not know; they are the library's own routines
// (memory_routines.h), compiled for the baseline processor.
#include <stddef.h>

#define KS_VARIANT_NS runtime_support
#include "frame/memory_routines.h"

namespace memory = ks::jobs::runtime_support::memory;

extern "C" {

void* memcpy(void* destination, const void* source, size_t size) {
  memory::Copy(destination, source, size);
  return destination;
}

void* memmove(void* destination, const void* source, size_t size) {
  memory::Move(destination, source, size);
  return destination;
}

void* memset(void* destination, int value, size_t size) {
  memory::Fill(destination, static_cast<unsigned char>(value), size);
  return destination;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) int memcmp(const void* a, const void* b, size_t size) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; size; --size, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
