// The library's introsort over an inclusive range: insertion sort at 16 elements or fewer, median
// of three, heap sort when the depth limit runs out. Key(element) gives the value compared, so the
// same sort serves plain integer arrays and records sorted by one of their fields.
#pragma once

#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs::KS_VARIANT_NS::introsort {

template <typename T>
inline void Swap(T& a, T& b) {
  T t = a;
  a = b;
  b = t;
}

template <typename T, typename Key>
inline void Order(T* a, int64_t i, int64_t j, Key key) {
  if (key(a[j]) < key(a[i])) Swap(a[i], a[j]);
}

template <typename T, typename Key>
void InsertionSort(T* a, int64_t lo, int64_t hi, Key key) {
  for (int64_t i = lo + 1; i <= hi; ++i) {
    const T v = a[i];
    int64_t j = i;
    for (; j > lo && key(a[j - 1]) > key(v); --j)
      a[j] = a[j - 1];
    a[j] = v;
  }
}

template <typename T, typename Key>
void SiftDown(T* a, int64_t root, int64_t count, Key key) {
  const T v = a[root];
  for (;;) {
    int64_t child = 2 * root + 1;
    if (child >= count) break;
    // On equal children the left one is taken.
    if (child + 1 < count && key(a[child + 1]) > key(a[child])) ++child;
    if (key(a[child]) <= key(v)) break;
    a[root] = a[child];
    root = child;
  }
  a[root] = v;
}

template <typename T, typename Key>
void Heapsort(T* a, int64_t count, Key key) {
  for (int64_t i = count / 2; i-- > 0;)
    SiftDown(a, i, count, key);
  for (int64_t end = count - 1; end > 0; --end) {
    Swap(a[0], a[end]);
    SiftDown(a, 0, end, key);
  }
}

// 2 * floor(log2 m).
inline int DepthLimitFor(int64_t m) { return m < 1 ? 0 : 2 * (63 - __builtin_clzll(uint64_t(m))); }

template <typename T, typename Key>
void Sort(T* a, int64_t lo, int64_t hi, int depth_limit, Key key) {
  while (hi > lo) {
    const int64_t size = hi - lo + 1;
    if (size <= 16) {
      if (size == 2) {
        Order(a, lo, hi, key);
      } else if (size == 3) {
        Order(a, lo, hi - 1, key);
        Order(a, lo, hi, key);
        Order(a, hi - 1, hi, key);
      } else {
        InsertionSort(a, lo, hi, key);
      }
      return;
    }
    if (depth_limit == 0) {
      Heapsort(a + lo, size, key);
      return;
    }
    const int64_t mid = lo + (hi - lo) / 2;
    Order(a, lo, mid, key);
    Order(a, lo, hi, key);
    Order(a, mid, hi, key);
    Swap(a[mid], a[hi - 1]);
    const auto pivot = key(a[hi - 1]);

    // a[hi - 1] == pivot stops the upward scan; the downward one stops at i. Both cursors step past
    // every swapped pair, so runs of keys equal to the pivot are split evenly and always progress.
    int64_t i = lo, j = hi - 1;
    for (;;) {
      do
        ++i;
      while (key(a[i]) < pivot);
      do
        --j;
      while (j > i && key(a[j]) > pivot);
      if (i >= j) break;
      Swap(a[i], a[j]);
    }
    Swap(a[i], a[hi - 1]);

    --depth_limit;
    Sort(a, i + 1, hi, depth_limit, key);
    hi = i - 1;
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS::introsort

namespace ks::jobs::KS_VARIANT_NS {

// Sorts count elements ascending by key with the depth limit 2 * floor(log2 count).
template <typename T, typename Key>
inline void Introsort(T* elements, int64_t count, Key key) {
  if (count >= 2) introsort::Sort(elements, 0, count - 1, introsort::DepthLimitFor(count), key);
}

}  // namespace ks::jobs::KS_VARIANT_NS
