# Unit tests of src/optimize: avlo_unit_test(unit_optimize file...)
avlo_unit_test(unit_optimize tests/unit/optimize/avlooptimize_test.cpp)
