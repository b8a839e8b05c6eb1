# Project-wide flags and the helpers that every folder uses to add tests and benchmarks.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(KS_SANITIZE)
  add_compile_options(-fsanitize=${KS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KS_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND KS_SANITIZE MATCHES "undefined")
    # The engine calls job entries and engine calls through pointers of its own declared types, as a caller
    # across the library boundary does; clang's check of the callee's C++ type does not apply there.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

if(KS_WINDOWS)
  # One self-contained program per target: no mingw runtime DLLs to ship or to find under wine.
  add_link_options(-static -static-libgcc -static-libstdc++)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # Float and double arithmetic in SSE2 registers, rounded to its type at each step as in the 64-bit build.
    # The x87 unit keeps results at the precision its control word sets (64 bits on the window thread), so a
    # product truncated to an integer could land one below the double it stands for. Every processor that runs
    # 64-bit Windows has SSE2.
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-msse2> $<$<COMPILE_LANGUAGE:C,CXX>:-mfpmath=sse>)
  endif()
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
  include(${CMAKE_CURRENT_LIST_DIR}/DelayImports.cmake)
  if(KS_RUN_TESTS)
    # Windows test programs run under wine64 in a prefix private to this build folder.
    set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run;--prefix;${PROJECT_BINARY_DIR}/wineprefix")
  endif()
endif()

# Test programs' own sources (those under a tests/ folder) build without optimisation and share one precompiled
# header of the test framework: optimising assertion-heavy test bodies took over half of each build's processor
# time. The code they test keeps the build's flags: libraries, and any product source a test compiles itself.
# A program whose own reference computations dominate its run (OPTIMIZED) keeps the optimisation.
function(ks_test_sources_build_fast target optimized)
  if(optimized)
    return()
  endif()
  if(NOT TARGET ks_test_pch)
    add_library(ks_test_pch OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/TestPch.cpp)
    target_link_libraries(ks_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(ks_test_pch PRIVATE -O0)
    target_precompile_headers(ks_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ks_test_pch)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE)
    if(path MATCHES "/tests/")
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -O0)
    else()
      set_property(SOURCE ${source} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# ks_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [NO_GTEST_MAIN] [SCREEN] [OPTIMIZED])
# One program per test group: ctest starts one process for it (each wine start costs seconds).
# SCREEN: the program shows windows and reads or photographs the screen; such programs share one X display, so
# they run one at a time (another's window would cover theirs).
function(ks_add_test)
  cmake_parse_arguments(T "NO_GTEST_MAIN;SCREEN;OPTIMIZED" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KS_RUN_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  ks_test_sources_build_fast(${T_NAME} "${T_OPTIMIZED}" ${T_SOURCES})
  if(T_NO_GTEST_MAIN)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  endif()
  if(KS_TEST_LABELS)
    set(selected OFF)
    foreach(label IN LISTS T_LABELS)
      if(label IN_LIST KS_TEST_LABELS)
        set(selected ON)
      endif()
    endforeach()
    if(NOT selected)
      # Left out of this build's tests: the target stays (for the settings its folder adds) but is not built.
      set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_SCREEN)
    set_property(TEST ${T_NAME} APPEND PROPERTY RESOURCE_LOCK ks_screen)
    # Their one-at-a-time chain is the longest stretch of a run: start it first, the others fill the other cores.
    set_tests_properties(${T_NAME} PROPERTIES COST 1000)
  endif()
endfunction()

# ks_add_benchmark(NAME <name> SOURCES <files...> [LIBS <libs...>]): host builds only. ctest runs each benchmark
# once, one iteration at each size (label bench), to see that the program works; measuring is done by hand.
function(ks_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KS_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  add_test(NAME ${B_NAME} COMMAND ${B_NAME} --benchmark_min_time=0)
  set_tests_properties(${B_NAME} PROPERTIES LABELS bench TIMEOUT 600)
endfunction()

# ks_add_fuzz_target(NAME <name> LIBRARY <library> SECONDS <seconds> SOURCES <files...>): a libFuzzer target
# over `LIBRARY` (instrumented for coverage here), run by ctest for a bounded time. KS_FUZZ builds only.
function(ks_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;LIBRARY;SECONDS" "SOURCES" ${ARGN})
  set(fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(${F_LIBRARY} PRIVATE -fsanitize=fuzzer-no-link ${fuzz_flags})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBRARY})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer ${fuzz_flags})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${F_NAME}
    COMMAND ${F_NAME} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
            -artifact_prefix=${corpus}/ ${corpus})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
