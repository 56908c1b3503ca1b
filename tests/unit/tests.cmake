# One unit-test binary per subsystem: unit_<area>.
function(avlo_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE avlo_lib GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "AVLO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

include(tests/unit/core/tests.cmake)
include(tests/unit/store/tests.cmake)
include(tests/unit/data/tests.cmake)
include(tests/unit/engines/tests.cmake)
include(tests/unit/gp/tests.cmake)
include(tests/unit/search/tests.cmake)
include(tests/unit/predict/tests.cmake)
include(tests/unit/optimize/tests.cmake)
include(tests/unit/stream/tests.cmake)
include(tests/unit/http/tests.cmake)
include(tests/unit/anomaly/tests.cmake)

# Under ThreadSanitizer only the tests that run threads are worth their time: the file
# cache against a writer, the random lists, tree evaluation from two threads, the
# evolutionary driver's thread pool, same-key trainings, the store's reader against
# writers, two anomaly tests at once and the stream settings under concurrent requests.
# ctest --preset tsan runs these.
if(AVLO_TSAN)
  function(avlo_tsan_test binary filter)
    add_test(NAME tsan_${binary} COMMAND ${binary} --gtest_filter=${filter} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(tsan_${binary} PROPERTIES ENVIRONMENT "AVLO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endfunction()
  avlo_tsan_test(unit_core "FileCache.*")
  avlo_tsan_test(unit_data "RandomLists.ConcurrentCallersDrawDifferentNumbers")
  avlo_tsan_test(unit_gp "OpEval.ColumnEvaluationMatchesRowByRowOnDeepRandomTrees")
  avlo_tsan_test(unit_gp_ea "EaoptEvaluate.*:EaoptMinimize.ThreadedRunFindsTheMinimum")
  avlo_tsan_test(unit_search "RunallxpTest.SameKeyRunsAreSerialised")
  avlo_tsan_test(unit_kv "KvStore.ReaderKeepsItsSnapshotWhileWritersReusePages")
  avlo_tsan_test(unit_anomaly "Checkanomaly.ConcurrentTestsKeepTheirOwnVerdicts")
  avlo_tsan_test(unit_stream "BrokerConfig.ConcurrentRequestsNeverMixTheirSettings")
endif()
