# Unit tests of src/engines: avlo_unit_test(unit_engines file...)
