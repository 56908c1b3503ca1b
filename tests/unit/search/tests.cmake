# Unit tests of src/search: avlo_unit_test(unit_search file...)
