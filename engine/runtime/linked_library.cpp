/*
 * Serves the job library linked into the program, mapping export names onto the job table's entry
 * thunks and onto the per-variant initialiser tables. Initialize either runs the library's own
 * initialiser or forces one variant.
 */
#include "linked_library.h"

#include <cstring>
#include <string>

#include "job_table.h"

#define KS_VARIANT_NS linked
#include "frame/variant.h"

namespace ks::jobs {
namespace x64_sse2 {
extern const VariantTable kVariantTable;
}
namespace avx2 {
extern const VariantTable kVariantTable;
}
}  // namespace ks::jobs

namespace ks::engine {

bool ProcessorRunsAvx2() { return jobs::CpuIsaLevel() == 6; }

// Matches the name against fixed names built from each job's hash; the first match wins, and an
// unknown name answers null, as a missing export would.
void* LinkedLibrary::Lookup(const char* export_name) {
  const std::string name = export_name;
  if (name == "native.initialize") return reinterpret_cast<void*>(&ks_NativeInitialize);
  for (const jobs::JobInfo& job : jobs::kJobs) {
    if (name == job.hash) return jobs::ks_JobEntryThunks[job.slot];
    for (int avx = 0; avx < 2; ++avx) {
      const jobs::VariantTable& table = avx ? jobs::avx2::kVariantTable : jobs::x64_sse2::kVariantTable;
      // For a job with hash "h", the avx2 pass accepts "native.initialize.externals.h_avx2" and
      // "native.initialize.statics.h_avx2", and each table is indexed at the job's order minus
      // one.
      const std::string suffix = std::string(job.hash) + (avx ? "_avx2" : "_x64_sse2");
      if (name == "native.initialize.externals." + suffix)
        return reinterpret_cast<void*>(table.externals[job.order - 1]);
      if (name == "native.initialize.statics." + suffix) return reinterpret_cast<void*>(table.statics[job.order - 1]);
    }
  }
  return nullptr;
}

// Processor runs the same initialiser that Lookup returns for native.initialize; the other two
// choices initialise one variant.
void LinkedLibrary::Initialize(NameResolver resolve) {
  switch (choice_) {
    case Choice::Processor:
      ks_NativeInitialize(resolve);
      break;
    case Choice::X64Sse2:
      jobs::InitializeVariant(resolve, jobs::Variant::X64Sse2);
      break;
    case Choice::Avx2:
      jobs::InitializeVariant(resolve, jobs::Variant::Avx2);
      break;
  }
}

}  // namespace ks::engine
