# Allocator try functions and deferred arrays.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/block_allocator.cpp ${CMAKE_CURRENT_LIST_DIR}/slab_allocator.cpp
     ${CMAKE_CURRENT_LIST_DIR}/bump_allocator.cpp ${CMAKE_CURRENT_LIST_DIR}/chained_allocator.cpp
     ${CMAKE_CURRENT_LIST_DIR}/deferred_arrays.cpp)
list(APPEND KS_JOBS_BUILT BlockAllocatorTry SlabAllocatorTry BumpAllocatorTry ChainedBlockAllocatorTry
     DeferredArrayAllocateJob DeferredArrayAllocate2Job DeferredArrayAllocate3Job DeferredArrayAllocate4Job)
