# Unit tests of src/search: avlo_unit_test(unit_search file...)
avlo_unit_test(unit_search
  tests/unit/search/runallxp_test.cpp
  tests/unit/search/classify_test.cpp
  tests/unit/search/leaderboard_test.cpp
)
