# Unit tests of src/gp: avlo_unit_test(unit_gp file...)
