# Unit tests of src/torva (no broker needed: message texts and the CSV conversion).
avlo_unit_test(unit_torva
  tests/unit/torva/stream_request_test.cpp
  tests/unit/torva/torvatraining_test.cpp
  tests/unit/torva/path_names_test.cpp
)
