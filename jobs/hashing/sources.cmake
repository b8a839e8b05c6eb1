# Hashing and copy jobs.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_jobs.cpp ${CMAKE_CURRENT_LIST_DIR}/copy_jobs.cpp)
list(APPEND KS_JOBS_BUILT Hash64Job Hash128Job ChunkedCopyJob RowCopyJob)
