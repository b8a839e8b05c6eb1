// The library's own memory copy, move and fill. The Windows library links no C runtime: its
// memcpy, memmove and memset (runtime_support.cpp) are these routines, and the jobs' CopyBytes and
// FillBytes reach them directly, so the copies measured on the host are the ones the library ships.
//
// Up to 32 bytes: a few loads that may overlap, all done before the first store. Larger: vectors of
// the variant's width, four per step, with the last vector loaded before the loop. Copies from
// 2 KiB use rep movsb, which current processors run at full line speed; copies from 8 MiB between
// ranges that do not overlap stream their stores past the caches (a copy that large would only
// evict lines it never reads again). Fills stay with vector stores up to 4 MiB (rep stosb measured
// slower below that) and use rep stosb beyond.
// The loops use vector loads and stores only, so the compiler never turns them back into calls to
// memcpy or memset.
#pragma once

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#ifndef KS_VARIANT_NS
#error "compiled once per variant with KS_VARIANT_NS set"
#endif

namespace ks::jobs::KS_VARIANT_NS::memory {

#if defined(__AVX2__)
using Vector = __m256i;
inline Vector Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(uint8_t* p, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline Vector Splat(uint8_t byte) { return _mm256_set1_epi8(char(byte)); }
inline void Stream(uint8_t* p, Vector v) { _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v); }
#else
using Vector = __m128i;
inline Vector Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline Vector Splat(uint8_t byte) { return _mm_set1_epi8(char(byte)); }
inline void Stream(uint8_t* p, Vector v) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), v); }
#endif
constexpr size_t kWidth = sizeof(Vector);
constexpr size_t kStringThreshold = 2048;
constexpr size_t kFillStringThreshold = size_t(4) << 20;
constexpr size_t kStreamThreshold = size_t(8) << 20;

template <typename Word>
inline Word LoadWord(const uint8_t* p) {
  Word w;
  __builtin_memcpy(&w, p, sizeof w);  // a single unaligned move
  return w;
}
template <typename Word>
inline void StoreWord(uint8_t* p, Word w) {
  __builtin_memcpy(p, &w, sizeof w);
}

// Copies up to 32 bytes; every load happens before the first store, so the ranges may overlap.
inline void CopySmall(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), b);
  } else if (n >= 8) {
    const uint64_t a = LoadWord<uint64_t>(s), b = LoadWord<uint64_t>(s + n - 8);
    StoreWord(d, a);
    StoreWord(d + n - 8, b);
  } else if (n >= 4) {
    const uint32_t a = LoadWord<uint32_t>(s), b = LoadWord<uint32_t>(s + n - 4);
    StoreWord(d, a);
    StoreWord(d + n - 4, b);
  } else if (n >= 2) {
    const uint16_t a = LoadWord<uint16_t>(s), b = LoadWord<uint16_t>(s + n - 2);
    StoreWord(d, a);
    StoreWord(d + n - 2, b);
  } else if (n == 1) {
    d[0] = s[0];
  }
}

inline void RepMovsb(uint8_t* d, const uint8_t* s, size_t n) {
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

// A large copy between ranges that do not overlap: the first and last vectors with plain stores,
// everything between with streaming stores to aligned addresses. The fence orders the streaming
// stores before anything stored after the copy returns, as for any other copy.
inline void CopyStreaming(uint8_t* d, const uint8_t* s, size_t n) {
  const Vector head = Load(s), tail = Load(s + n - kWidth);
  size_t i = kWidth - (uintptr_t(d) & (kWidth - 1));  // d + i is aligned; the head covers [0, i)
  for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
    const Vector a = Load(s + i), b = Load(s + i + kWidth), c = Load(s + i + 2 * kWidth), e = Load(s + i + 3 * kWidth);
    Stream(d + i, a);
    Stream(d + i + kWidth, b);
    Stream(d + i + 2 * kWidth, c);
    Stream(d + i + 3 * kWidth, e);
  }
  for (; i + kWidth <= n; i += kWidth)
    Stream(d + i, Load(s + i));
  _mm_sfence();
  Store(d, head);
  Store(d + n - kWidth, tail);
}

// Ascending copy of more than 32 bytes. Safe when the destination lies below the source even if
// the ranges overlap: each step loads before it stores, the last vector was loaded first, and the
// string instruction copies byte by byte upwards.
inline void CopyForward(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= kStreamThreshold && uintptr_t(d) - uintptr_t(s) >= n && uintptr_t(s) - uintptr_t(d) >= n) {
    CopyStreaming(d, s, n);
    return;
  }
  if (n >= kStringThreshold) {
    RepMovsb(d, s, n);
    return;
  }
  if (n < kWidth) {  // 33 to 63 bytes with 32-byte vectors
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), e);
    return;
  }
  const Vector last = Load(s + n - kWidth);
  size_t i = 0;
  for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
    const Vector a = Load(s + i), b = Load(s + i + kWidth), c = Load(s + i + 2 * kWidth), e = Load(s + i + 3 * kWidth);
    Store(d + i, a);
    Store(d + i + kWidth, b);
    Store(d + i + 2 * kWidth, c);
    Store(d + i + 3 * kWidth, e);
  }
  for (; i + kWidth <= n; i += kWidth)
    Store(d + i, Load(s + i));
  Store(d + n - kWidth, last);
}

// Descending copy of more than 32 bytes, for a destination above an overlapping source.
inline void CopyBackward(uint8_t* d, const uint8_t* s, size_t n) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  size_t j = n;
  while (j >= 4 * 16 + 16) {
    j -= 4 * 16;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j + 48), e);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j), a);
  }
  while (j > 16) {
    j -= 16;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), first);  // bytes [0, j) with j <= 16
}

inline void Copy(void* destination, const void* source, size_t n) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  if (n <= 32) {
    CopySmall(d, s, n);
  } else {
    CopyForward(d, s, n);
  }
}

inline void Move(void* destination, const void* source, size_t n) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  if (n <= 32) {
    CopySmall(d, s, n);
  } else if (uintptr_t(d) - uintptr_t(s) >= n) {  // below the source, or no overlap
    CopyForward(d, s, n);
  } else if (d != s) {
    CopyBackward(d, s, n);
  }
}

inline void Fill(void* destination, uint8_t byte, size_t n) {
  auto* d = static_cast<uint8_t*>(destination);
  if (n <= 32) {
    const uint64_t word = 0x0101010101010101ull * byte;
    if (n >= 16) {
      const __m128i v = _mm_set1_epi8(char(byte));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    } else if (n >= 8) {
      StoreWord(d, word);
      StoreWord(d + n - 8, word);
    } else if (n >= 4) {
      StoreWord(d, uint32_t(word));
      StoreWord(d + n - 4, uint32_t(word));
    } else if (n >= 2) {
      StoreWord(d, uint16_t(word));
      StoreWord(d + n - 2, uint16_t(word));
    } else if (n == 1) {
      d[0] = byte;
    }
    return;
  }
  if (n >= kFillStringThreshold) {
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(byte) : "memory");
    return;
  }
  if (n < kWidth) {
    const __m128i v = _mm_set1_epi8(char(byte));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 32), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    return;
  }
  const Vector v = Splat(byte);
  size_t i = 0;
  for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
    Store(d + i, v);
    Store(d + i + kWidth, v);
    Store(d + i + 2 * kWidth, v);
    Store(d + i + 3 * kWidth, v);
  }
  for (; i + kWidth <= n; i += kWidth)
    Store(d + i, v);
  Store(d + n - kWidth, v);
}

}  // namespace ks::jobs::KS_VARIANT_NS::memory
