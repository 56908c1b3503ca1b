# Unit tests of src/store: avlo_unit_test(unit_store file...)
