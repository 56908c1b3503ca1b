# Unit tests of src/core: avlo_unit_test(unit_core file...)
