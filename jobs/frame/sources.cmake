# The frame's own jobs: the runtime probes.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/probes.cpp)
list(APPEND KS_JOBS_BUILT NativeCodeProbe FloatControlSetProbe FloatControlGetProbe EmptyProbe)
