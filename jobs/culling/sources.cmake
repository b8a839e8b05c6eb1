# Draw path (2): transforms, light probes and LOD groups; culling set-up and instance culling; draw
# command generation.
set(KS_CULLING_SOURCES ${CMAKE_CURRENT_LIST_DIR}/transforms.cpp ${CMAKE_CURRENT_LIST_DIR}/light_probes.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/lod_groups.cpp ${CMAKE_CURRENT_LIST_DIR}/culling_setup.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/instance_culling.cpp ${CMAKE_CURRENT_LIST_DIR}/cross_fade.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/command_count.cpp ${CMAKE_CURRENT_LIST_DIR}/command_output.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/command_emit.cpp)
list(APPEND KS_JOB_SOURCES ${KS_CULLING_SOURCES})
list(APPEND KS_JOBS_BUILT TransformChangeBoundsJob LightProbeSampleJob LodGroupAllocateJob LodGroupDataJob
     LodGroupUpdateJob CullingContextSetupJob InstanceCullingJob LodCrossFadeUpdateJob
     DrawCommandCountJob DrawCommandOutputJob DrawCommandEmitJob)
