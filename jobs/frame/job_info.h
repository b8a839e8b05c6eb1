// One row of the job table (jobs/frame/jobs.table), as the generated job_table.h lists them.
#pragma once

#include <stdint.h>

#include "frame_table.h"  // generated: kJobCount, EngineCall and its names

namespace ks::jobs {

enum class JobForm : uint8_t { ParallelFor, Transform, SingleCall, Direct };
enum class StaticsKind : uint8_t { None, AllocatorTable, Rotation };

struct JobInfo {
  uint32_t order;  // library order, from 1
  const char* name;
  const char* hash;  // the export name of the entry
  JobForm form;
  StaticsKind statics;
  uint32_t slot;  // dispatch slot: position in the sorted export names
  uint32_t call_count;
  uint8_t calls[8];  // engine call slots bound after "native_abort", in binding order
  bool built;
};

}  // namespace ks::jobs
