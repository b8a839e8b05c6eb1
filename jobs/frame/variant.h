// What a variant's generated table file needs: the initialiser helpers and the table record.
// Job sources include contract.h and mark their entry with KS_JOB_ENTRY.
#pragma once

#include "frame/contract.h"
#include "frame/job_info.h"

namespace ks::jobs {

// A job entry with its signature erased; the dispatch slots hold these.
using JobAddress = void (*)();
using ExternalsInitializer = void (*)(EngineResolver);
using StaticsInitializer = void (*)();

struct VariantTable {
  ExternalsInitializer externals[kJobCount];  // library order
  StaticsInitializer statics[kJobCount];      // library order
  const JobAddress* entries[kJobCount];       // dispatch-slot order
};

constexpr const char* kNotImplemented = "System.NotImplementedException";

}  // namespace ks::jobs

// Marks a job as built: put it at file scope after the job's function, in the job's source, and
// list the job in the family's sources.cmake (KS_JOBS_BUILT).
#define KS_JOB_ENTRY(Name)                                                                \
  namespace ks::jobs::KS_VARIANT_NS::entries {                                            \
  extern const JobAddress Name;                                                           \
  const JobAddress Name = reinterpret_cast<JobAddress>(&::ks::jobs::KS_VARIANT_NS::Name); \
  }

namespace ks::jobs::KS_VARIANT_NS {

extern const VariantTable kVariantTable;

// Stores the resolver's answer as it comes, null included.
inline void BindEngineCall(EngineResolver resolve, uint32_t slot) {
  EngineCallSlots[slot] = resolve(kEngineCallNames[slot]);
}

inline void BindAllocatorTable() {
  static constexpr SharedMemoryKey key = kAllocatorTableKey;
  // An engine without shared memory leaves the table unset; jobs that reach it then abort.
  if (!EngineCallSlots[uint32_t(EngineCall::GetOrCreateSharedMemory)]) {
    AllocatorTableSlot = nullptr;
    return;
  }
  AllocatorTableSlot =
      static_cast<AllocatorTable*>(GetOrCreateSharedMemory(&key, kAllocatorTableSize, kAllocatorTableAlignment));
}

inline void StoreBoxProjectorRotation() {
  BoxProjectorRotation[0] = -0.70710677f;
  BoxProjectorRotation[1] = 0.0f;
  BoxProjectorRotation[2] = 0.0f;
  BoxProjectorRotation[3] = 0.70710677f;
}

}  // namespace ks::jobs::KS_VARIANT_NS
