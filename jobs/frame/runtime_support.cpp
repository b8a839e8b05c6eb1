// Byte routines for the Windows library, which links no C runtime. The compiler may emit calls to
// these for copies and fills; they must not be turned back into calls to themselves.
#include <stddef.h>

extern "C" {

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memcpy(void* destination, const void* source,
                                                                           size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  while (size--)
    *d++ = *s++;
  return destination;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memmove(void* destination, const void* source,
                                                                            size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  if (d < s) {
    while (size--)
      *d++ = *s++;
  } else {
    while (size--)
      d[size] = s[size];
  }
  return destination;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* destination, int value, size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  while (size--)
    *d++ = static_cast<unsigned char>(value);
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
