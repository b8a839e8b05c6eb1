# Sorting jobs: segment sort and merge, radix chain.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_sort.cpp ${CMAKE_CURRENT_LIST_DIR}/radix_sort.cpp)
list(APPEND KS_JOBS_BUILT SegmentSortJob SegmentSort2Job SegmentMergeJob SegmentMerge2Job RadixHistogramJob
     RadixPrefixSumJob RadixOffsetsJob RadixScatterJob)
