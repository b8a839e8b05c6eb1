# Tests of the update road. The logic test runs alone; the road tests need the fixture servers, which the
# road_fixtures_start test starts (and makes trusted in this build's wine prefix) and road_fixtures_stop ends.
ks_add_test(NAME update_logic_test SOURCES tests/LogicTest.cpp LIBS ks_update)

add_executable(ks_trust_ca ${PROJECT_SOURCE_DIR}/tests/fixtures/TrustCa.cpp)
target_link_options(ks_trust_ca PRIVATE -municode)
target_link_libraries(ks_trust_ca PRIVATE crypt32)

set(KS_ROAD_STATE ${CMAKE_BINARY_DIR}/road-fixture)
add_test(NAME road_fixtures_start
  COMMAND ${PROJECT_SOURCE_DIR}/tests/fixtures/start.sh ${KS_ROAD_STATE} ${CMAKE_BINARY_DIR}/wineprefix
          $<TARGET_FILE:ks_trust_ca> $<TARGET_FILE:KestruneLauncher>)
add_test(NAME road_fixtures_stop COMMAND ${PROJECT_SOURCE_DIR}/tests/fixtures/stop.sh ${KS_ROAD_STATE})
set_tests_properties(road_fixtures_start PROPERTIES FIXTURES_SETUP road TIMEOUT 180)
set_tests_properties(road_fixtures_stop PROPERTIES FIXTURES_CLEANUP road)

ks_add_test(NAME update_road_test SOURCES tests/RoadTest.cpp tests/RoadFixture.cpp LIBS ks_update ks_test_files TIMEOUT 900)
target_compile_definitions(update_road_test PRIVATE KS_ROAD_STATE="${KS_ROAD_STATE}")
# Scenarios name only the fields they set; the others keep their defaults.
target_compile_options(update_road_test PRIVATE -Wno-missing-field-initializers)
set_tests_properties(update_road_test PROPERTIES FIXTURES_REQUIRED road)
set_property(TEST update_road_test APPEND PROPERTY RESOURCE_LOCK road_scenario)

# The launcher program on the whole road; needs a display (scripts/with-display).
ks_add_test(NAME update_launcher_road_test SCREEN SOURCES tests/LauncherRoadTest.cpp tests/RoadFixture.cpp LIBS ks_update ks_test_files
            TIMEOUT 900)
target_compile_definitions(update_launcher_road_test PRIVATE KS_ROAD_STATE="${KS_ROAD_STATE}"
  KS_LAUNCHER_EXE="$<TARGET_FILE:KestruneLauncher>" KS_GAME_EXE="$<TARGET_FILE:Morvath>"
  KS_PLAYER_DLL="$<TARGET_FILE:EnginePlayer>")
target_compile_options(update_launcher_road_test PRIVATE -Wno-missing-field-initializers)
add_dependencies(update_launcher_road_test KestruneLauncher Morvath EnginePlayer)
set_tests_properties(update_launcher_road_test PROPERTIES FIXTURES_REQUIRED road)
set_property(TEST update_launcher_road_test APPEND PROPERTY RESOURCE_LOCK road_scenario)

# Throughput of the transfer loop, run by tests/fixtures/download-bench.sh; not a ctest test.
add_executable(road_download_bench tests/DownloadBench.cpp)
target_link_libraries(road_download_bench PRIVATE ks_update)
