# Unit tests of src/data: avlo_unit_test(unit_data file...)
avlo_unit_test(unit_data
  tests/unit/data/csv_test.cpp
  tests/unit/data/algoutils_test.cpp
  tests/unit/data/predictions_file_test.cpp
)
