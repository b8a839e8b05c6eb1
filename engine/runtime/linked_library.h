// The job library linked into the program (ks_jobs_static): lets a test pick either variant
// whatever the processor, and reach the variant initialisers and entries by export name.
#pragma once

#include "frame/frame.h"
#include "job_library.h"

namespace ks::engine {

class LinkedLibrary final : public JobLibrary {
 public:
  enum class Choice { Processor, X64Sse2, Avx2 };
  explicit LinkedLibrary(Choice choice = Choice::Processor) : choice_(choice) {}
  void* Lookup(const char* export_name) override;
  void Initialize(NameResolver resolve) override;

 private:
  Choice choice_;
};

// True when this processor can run the avx2 variant.
bool ProcessorRunsAvx2();

}  // namespace ks::engine
