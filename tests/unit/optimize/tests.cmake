# Unit tests of src/optimize: avlo_unit_test(unit_optimize file...)
