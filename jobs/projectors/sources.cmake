# Box projectors: the per-transform rebuild and the per-camera draw list.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/projector_transform.cpp
     ${CMAKE_CURRENT_LIST_DIR}/projector_draw_list.cpp)
list(APPEND KS_JOBS_BUILT BoxProjectorTransformJob BoxProjectorDrawListJob)
