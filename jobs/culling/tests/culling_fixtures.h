// Shared fixtures of the culling family's tests: the stand-in engine per variant, engine-owned maps
// and lists, and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "allocators/tests/variant_engine_fixture.h"
#include "culling/lod_records.h"
#include "culling_columns.h"
#include "engine.h"
#include "linked_library.h"

namespace ks::jobs::test {

using engine::Engine;
using engine::LinkedLibrary;
using engine::ParallelOptions;

// Every test runs once per variant.
class VariantTest : public ::jobs_test::VariantEngine {
 protected:
  Engine& engine() { return *engine_; }

  std::optional<engine::AbortRecord> Parallel(const char* job, void* data, int32_t count,
                                              ParallelOptions options = ParallelOptions::Stress()) {
    return engine_->RunParallelFor(engine_->EntryAddress(job), data, count, options);
  }
};

// An empty engine map (no storage yet) with its free-list heads for eight thread indexes.
struct EmptyMap {
  alignas(64) uint8_t bytes[64 * 9];
  EmptyMap() {
    std::memset(bytes, 0, sizeof bytes);
    for (int t = 0; t < 8; ++t) {
      int32_t empty = -1;
      std::memcpy(bytes + 64 * (t + 1), &empty, 4);
    }
  }
  ConcurrentHashMapData* map() { return reinterpret_cast<ConcurrentHashMapData*>(bytes); }
};

// A list whose buffer comes from the engine (allocator 4), freed by Release.
struct EngineList {
  GrowableList list = {nullptr, 0, 0, kAllocatorPersistent, 0};
  void Release(Engine& engine) {
    if (list.elements) engine.allocators().Free(list.elements, kAllocatorPersistent);
    list = {nullptr, 0, 0, kAllocatorPersistent, 0};
  }
  template <typename T>
  T* As() {
    return static_cast<T*>(list.elements);
  }
};

}  // namespace ks::jobs::test
