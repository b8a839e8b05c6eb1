# Id maps, remaps and gathers.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/lookup.cpp ${CMAKE_CURRENT_LIST_DIR}/map_fill.cpp
     ${CMAKE_CURRENT_LIST_DIR}/remap.cpp)
list(APPEND KS_JOBS_BUILT IdToIndexJob IdToValueJob MultiValueLookupJob HashMapUpsertJob CollectChangedIdsJob
     HashMapAddJob DualHashMapAddJob IndexChainRemapJob RemapScatterJob StridedRecordGatherJob CountsToOffsetsJob)
