// Hash64Job (both variants, with and without the copy) against XXH3_64bits_withSecret (built for
// SSE2 and for AVX2), and the copy jobs and the library's own memcpy and memset (the routines the
// Windows library ships) against the C library's, on the same buffers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "hashing/hash_jobs.h"
#include "xxhash.h"

// The library's memcpy and memset as the Windows library ships them (runtime_support.cpp builds the
// same routines for the baseline processor).
#define KS_VARIANT_NS hashing_bench_runtime
#include "frame/memory_routines.h"

// Defined in xxh3_avx2_reference.cpp as a direct call to XXH3_64bits_withSecret.
// BM_Xxh3LibraryAvx2 reaches that unit's build through this declaration, while BM_Xxh3Library
// calls the library from this unit.
uint64_t Xxh3Avx2WithSecret(const void* input, size_t length, const void* secret, size_t secret_size);

namespace {

// The hash benchmarks' data: input and destination of the benchmarked size, and a secret of
// kLongHashSecretSize bytes. The vectors value-initialise destination to zero, and only the
// copying Hash64Job variants write it.
struct Buffers {
  std::vector<uint8_t> input, destination, secret;
  explicit Buffers(size_t size) : input(size), destination(size), secret(ks::jobs::kLongHashSecretSize) {
    // Seed 1 makes each construction produce the same input and secret bytes, so every hash
    // benchmark and every run hashes identical data. Each byte is the low 8 bits of a 64-bit draw.
    std::mt19937_64 rng(1);
    for (auto& b : input)
      b = uint8_t(rng());
    for (auto& b : secret)
      b = uint8_t(rng());
  }
};

// Every copy and fill benchmark works on this one pair of page-aligned buffers, so that placement
// (which moves 4-64 KiB results by up to 2x) is the same for the library and the C library.
struct CopyBuffers {
  // 16 << 20 is 16,777,216 bytes, the largest CopyArgs size, so every copy and fill stays inside
  // both buffers.
  static constexpr size_t kSize = size_t(16) << 20;
  // std::aligned_alloc needs the size to be a multiple of the alignment, which holds here because
  // 16 MiB is 4096 × 4096. The buffers live in a function-local static and are never freed.
  uint8_t* source = static_cast<uint8_t*>(std::aligned_alloc(4096, kSize));
  uint8_t* destination = static_cast<uint8_t*>(std::aligned_alloc(4096, kSize));
  CopyBuffers() {
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < kSize; ++i)
      source[i] = uint8_t(rng());
    // This writes every destination page once, before any timed loop runs.
    std::memset(destination, 0, kSize);
  }
};

// The function-local static is built once, by whichever copy or fill benchmark runs first, and all
// of them then share it. The construction happens before that benchmark's timed loop.
CopyBuffers& SharedCopyBuffers() {
  static CopyBuffers buffers;
  return buffers;
}

// Sizes grow by 4 from 4 KiB to 64 MiB: 4 KiB, 16 KiB, 64 KiB, 256 KiB, 1 MiB, 4 MiB, 16 MiB and
// 64 MiB. That is eight runs per hash benchmark, each allocating its own Buffers.
void HashArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size = 4 << 10; size <= 64 << 20; size *= 4)
    b->Arg(size);
}
// All four sizes are multiples of 4096, so BM_ChunkedCopyJob's count of range / 4096 (1, 16, 256
// and 4096 chunks) covers every byte with no remainder.
void CopyArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {4 << 10, 64 << 10, 1 << 20, 16 << 20})
    b->Arg(size);
}

// Buffers is built outside the `for (auto _ : state)` loop, so filling it with random data is not
// timed. DoNotOptimize keeps each hash result live, so the call cannot be dropped.
void BM_Xxh3Library(benchmark::State& state) {
  Buffers buffers(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(XXH3_64bits_withSecret(buffers.input.data(), buffers.input.size(), buffers.secret.data(),
                                                    buffers.secret.size()));
  }
  // One iteration processes range(0) bytes, so the report is in bytes per second and can be
  // compared across sizes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Xxh3LibraryAvx2(benchmark::State& state) {
  Buffers buffers(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Xxh3Avx2WithSecret(buffers.input.data(), buffers.input.size(), buffers.secret.data(), buffers.secret.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The template takes the hash entry (input, destination, length, secret) and whether to pass a
// destination. The SSE2 and AVX2 entries share this signature.
template <uint64_t (*Hash)(const void*, void*, uint64_t, const void*), bool Copy>
void BM_Hash64Job(benchmark::State& state) {
  Buffers buffers(state.range(0));
  for (auto _ : state) {
    // With Copy false the destination argument is nullptr, so the two instantiations for one entry
    // differ only in that argument.
    benchmark::DoNotOptimize(Hash(buffers.input.data(), Copy ? buffers.destination.data() : nullptr,
                                  buffers.input.size(), buffers.secret.data()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  CopyBuffers& buffers = SharedCopyBuffers();
  for (auto _ : state) {
    std::memcpy(buffers.destination, buffers.source, size_t(state.range(0)));
    // ClobberMemory makes the compiler treat all memory as read, so the copy into destination
    // cannot be removed as a dead store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Copy is called as (destination, source, chunk bytes, chunk count).
template <void (*Copy)(void*, const void*, int32_t, int32_t)>
void BM_ChunkedCopyJob(benchmark::State& state) {
  CopyBuffers& buffers = SharedCopyBuffers();
  const int32_t chunk = 4096;
  for (auto _ : state) {
    // For 64 KiB this passes chunk 4096 and a count of 16.
    Copy(buffers.destination, buffers.source, chunk, int32_t(state.range(0) / chunk));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_LibraryMemcpy(benchmark::State& state) {
  CopyBuffers& buffers = SharedCopyBuffers();
  for (auto _ : state) {
    // The namespace hashing_bench_runtime comes from the KS_VARIANT_NS definition placed before
    // memory_routines.h is included.
    ks::jobs::hashing_bench_runtime::memory::Copy(buffers.destination, buffers.source, size_t(state.range(0)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Memset(benchmark::State& state) {
  CopyBuffers& buffers = SharedCopyBuffers();
  for (auto _ : state) {
    std::memset(buffers.destination, 0, size_t(state.range(0)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_LibraryMemset(benchmark::State& state) {
  CopyBuffers& buffers = SharedCopyBuffers();
  for (auto _ : state) {
    // This fills with 0, the same value as BM_Memset, so both benchmarks write identical bytes to
    // the same buffer.
    ks::jobs::hashing_bench_runtime::memory::Fill(buffers.destination, 0, size_t(state.range(0)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Xxh3Library)->Apply(HashArgs);
BENCHMARK(BM_Xxh3LibraryAvx2)->Apply(HashArgs);
// Name gives each template instantiation a readable label, and Apply adds one run per HashArgs
// size.
BENCHMARK(BM_Hash64Job<ks::jobs::x64_sse2::Hash64Job, false>)->Name("BM_Hash64Job/x64_sse2")->Apply(HashArgs);
BENCHMARK(BM_Hash64Job<ks::jobs::avx2::Hash64Job, false>)->Name("BM_Hash64Job/avx2")->Apply(HashArgs);
BENCHMARK(BM_Hash64Job<ks::jobs::x64_sse2::Hash64Job, true>)->Name("BM_Hash64Job_copy/x64_sse2")->Apply(HashArgs);
BENCHMARK(BM_Hash64Job<ks::jobs::avx2::Hash64Job, true>)->Name("BM_Hash64Job_copy/avx2")->Apply(HashArgs);
BENCHMARK(BM_Memcpy)->Apply(CopyArgs);
BENCHMARK(BM_ChunkedCopyJob<ks::jobs::x64_sse2::ChunkedCopyJob>)->Name("BM_ChunkedCopyJob/x64_sse2")->Apply(CopyArgs);
BENCHMARK(BM_ChunkedCopyJob<ks::jobs::avx2::ChunkedCopyJob>)->Name("BM_ChunkedCopyJob/avx2")->Apply(CopyArgs);
BENCHMARK(BM_LibraryMemcpy)->Apply(CopyArgs);
BENCHMARK(BM_Memset)->Apply(CopyArgs);
BENCHMARK(BM_LibraryMemset)->Apply(CopyArgs);

}  // namespace

BENCHMARK_MAIN();
