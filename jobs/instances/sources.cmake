# Instance lifecycle.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle.cpp ${CMAKE_CURRENT_LIST_DIR}/handles_and_ids.cpp)
list(APPEND KS_JOBS_BUILT AllocateInstancesJob FreeInstancesJob FreeInstances2Job HandleToIndexJob ReleaseIdsJob)
