# 2D geometry: mesh outlines and contours, extrusion geometry, polygon clipping and offsetting
# through the engine, polygon triangulation.
set(ks_geometry2d_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND KS_JOB_SOURCES
     ${ks_geometry2d_dir}/triangle_outline.cpp
     ${ks_geometry2d_dir}/edges_to_contours.cpp
     ${ks_geometry2d_dir}/edge_map.cpp
     ${ks_geometry2d_dir}/contours.cpp
     ${ks_geometry2d_dir}/vertex_usage.cpp
     ${ks_geometry2d_dir}/extrusion.cpp
     ${ks_geometry2d_dir}/point_bounds.cpp
     ${ks_geometry2d_dir}/clip_offset.cpp
     ${ks_geometry2d_dir}/triangulate.cpp)
list(APPEND KS_JOBS_BUILT TriangleOutlineJob EdgesToContoursJob EdgeMapBuildJob EdgeToggleJob ContourSplitJob
     ReverseContourJob EdgeVertexUsageJob EdgeQuadPointsJob PointRecordBuildJob ContourIndexJob PointBoundsJob
     ShapeClipOffsetJob TriangleUnionOutlineJob PolygonTriangulateJob)
