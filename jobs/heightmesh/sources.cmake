# Height grid mesh.
list(APPEND KS_JOB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/height_grid_mesh.cpp)
list(APPEND KS_JOBS_BUILT HeightGridMeshJob)
