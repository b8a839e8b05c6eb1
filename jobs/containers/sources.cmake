# Container dispose jobs.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispose.cpp)
list(APPEND KS_JOBS_BUILT BitArrayDisposeJob ListDisposeJob TextDisposeJob QueueDisposeJob RingQueueDisposeJob
     HashMapDisposeJob HeldBufferDisposeJob HeldBufferDispose2Job NodeChainDisposeJob AllocationFreeJob
     AllocationFree2Job BlockListDisposeJob BlockListDispose2Job)
