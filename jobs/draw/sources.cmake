# Draw path (1): draw keys and batch registration, batch ordering and scatter, visibility masks and
# selection, materials and renderers.
list(APPEND KS_JOB_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/registration.cpp
     ${CMAKE_CURRENT_LIST_DIR}/release.cpp
     ${CMAKE_CURRENT_LIST_DIR}/batch_order.cpp
     ${CMAKE_CURRENT_LIST_DIR}/word_jobs.cpp
     ${CMAKE_CURRENT_LIST_DIR}/select_and_collect.cpp
     ${CMAKE_CURRENT_LIST_DIR}/renderer_update.cpp
     ${CMAKE_CURRENT_LIST_DIR}/material_jobs.cpp
     ${CMAKE_CURRENT_LIST_DIR}/instance_collect.cpp)
list(APPEND KS_JOBS_BUILT
     DrawBatchRegistrationJob BatchKeyReleaseJob DrawBatchRangeSortJob DrawInstanceScatterJob
     PackFlagBytesJob BitGatherJob CompactFlaggedJob BitSetDiffJob
     SelectBySortedKeyJob SelectBySortedKey2Job CollectMissingIdsJob CollectMissingPairsJob
     RendererInstanceUpdateJob CollectRenderersByMaterialJob MaterialClassifyJob CollectAffectedRenderersJob
     CollectInstancesByKeyJob MarkAndCollectJob)
