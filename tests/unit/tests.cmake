# The settings every test file is compiled with.
function(avlo_test_settings name)
  target_link_libraries(${name} PRIVATE avlo_lib GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  # In the sanitizer build the library is optimised (the fuzz targets share its objects);
  # the tests' own code is not, which halves its compile time and costs little run time.
  if(AVLO_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # One precompiled header for all test binaries, made once by avlo_test_pch (same settings).
  if(AVLO_PCH)
    if(name STREQUAL "avlo_test_pch")
      target_precompile_headers(${name} PRIVATE ${AVLO_PCH_HEADERS} <gtest/gtest.h>)
    else()
      target_precompile_headers(${name} REUSE_FROM avlo_test_pch)
    endif()
  endif()
endfunction()
if(AVLO_PCH)
  add_library(avlo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/unit/pch_anchor.cpp)
  avlo_test_settings(avlo_test_pch)
endif()

# One unit-test binary per subsystem: unit_<area>.
function(avlo_unit_test name)
  add_executable(${name} ${ARGN})
  avlo_test_settings(${name})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "AVLO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Under ThreadSanitizer only the tests that run threads are worth their time: the file
# cache against a writer, time texts while the zone is reloaded, tree evaluation from two threads, the evolutionary driver's
# thread pool, same-key trainings, the store's reader against writers, two anomaly tests
# at once and the stream settings under concurrent requests. The tsan build compiles just
# the test files that hold them, one binary each (tsan_<area>, all of them: tsan_all), and
# ctest --preset tsan runs the listed tests. A filter that selects no test fails: the
# pass expression asks for one passed test at least, and since ctest then ignores the exit
# status, a failed test or any sanitizer report fails by the fail expression.
if(AVLO_TSAN)
  add_custom_target(tsan_all)
  function(avlo_tsan_test name filter)
    add_executable(${name} ${ARGN})
    avlo_test_settings(${name})
    add_dependencies(tsan_all ${name})
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=${filter} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "AVLO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                         PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9][0-9]* test"
                         FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]|Sanitizer")
  endfunction()
  avlo_tsan_test(tsan_core "FileCache.*" tests/unit/core/file_cache_test.cpp)
  avlo_tsan_test(tsan_timefmt "TimeFormat.*" tests/unit/core/format_test.cpp)
  avlo_tsan_test(tsan_gp "OpEval.ColumnEvaluationMatchesRowByRowOnDeepRandomTrees" tests/unit/gp/op_test.cpp)
  avlo_tsan_test(tsan_gp_ea "EaoptEvaluate.*:EaoptMinimize.ThreadedRunFindsTheMinimum" tests/unit/gp/eaopt_test.cpp)
  avlo_tsan_test(tsan_search "RunallxpTest.SameKeyRunsAreSerialised" tests/unit/search/runallxp_test.cpp)
  avlo_tsan_test(tsan_kv "KvStore.ReaderKeepsItsSnapshotWhileWritersReusePages" tests/unit/store/kv_store_test.cpp)
  avlo_tsan_test(tsan_anomaly "Checkanomaly.ConcurrentTestsKeepTheirOwnVerdicts"
                 tests/unit/anomaly/checkanomaly_test.cpp)
  avlo_tsan_test(tsan_stream "BrokerConfig.ConcurrentRequestsNeverMixTheirSettings"
                 tests/unit/stream/broker_config_test.cpp)
  set_tests_properties(tsan_search PROPERTIES COST 100)
  return()
endif()

include(tests/unit/core/tests.cmake)
include(tests/unit/store/tests.cmake)
include(tests/unit/data/tests.cmake)
include(tests/unit/engines/tests.cmake)
include(tests/unit/gp/tests.cmake)
include(tests/unit/search/tests.cmake)
include(tests/unit/predict/tests.cmake)
include(tests/unit/optimize/tests.cmake)
include(tests/unit/stream/tests.cmake)
include(tests/unit/torva/tests.cmake)
include(tests/unit/http/tests.cmake)
include(tests/unit/anomaly/tests.cmake)

# A fresh build has no record of the tests' times yet: the longest start first, so the
# parallel run does not end on one of them alone.
set_tests_properties(unit_search unit_kv unit_engines_boosted PROPERTIES COST 100)

# Includes between the source folders go downward only.
add_test(NAME include_layers
         COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/scripts/check_layers.cmake)
