# Unit tests of src/data: avlo_unit_test(unit_data file...)
