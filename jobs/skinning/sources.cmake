# Skinned meshes: matrix gathers, changed bones, the upload plan and its ranges, skinning matrices,
# vertex skinning, bone weight validation and box bounds.
list(APPEND KS_JOB_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/matrix_gather.cpp
     ${CMAKE_CURRENT_LIST_DIR}/bones_changed.cpp
     ${CMAKE_CURRENT_LIST_DIR}/upload_plan.cpp
     ${CMAKE_CURRENT_LIST_DIR}/range_expand.cpp
     ${CMAKE_CURRENT_LIST_DIR}/skin_matrices.cpp
     ${CMAKE_CURRENT_LIST_DIR}/vertex_skinning.cpp
     ${CMAKE_CURRENT_LIST_DIR}/bone_weights.cpp
     ${CMAKE_CURRENT_LIST_DIR}/box_bounds.cpp)
list(APPEND KS_JOBS_BUILT LocalToWorldGatherJob WorldToLocalGatherJob SkinBonesChangedJob SkinUploadPlanJob
     RangeExpandJob SkinMatrixJob SkinMatrixRangeJob VertexSkinningJob SkinVertexRangeJob BoneWeightValidateJob
     BoxTransformBoundsJob)
