# Tiled lighting: depth ranges, tile rasterisation, depth bins and tile item lists.
set(KS_LIGHTING_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/depth_range.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tile_raster.cpp
    ${CMAKE_CURRENT_LIST_DIR}/raster_perspective.cpp
    ${CMAKE_CURRENT_LIST_DIR}/raster_orthographic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/raster_box.cpp
    ${CMAKE_CURRENT_LIST_DIR}/light_lists.cpp)
list(APPEND KS_JOB_SOURCES ${KS_LIGHTING_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/lighting_jobs.cpp)
list(APPEND KS_JOBS_BUILT LightDepthRangeJob ProbeBoxDepthRangeJob LightTileRasterJob LightDepthBinJob
     LightTileExpandJob)
