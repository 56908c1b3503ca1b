# Unit tests of src/http: avlo_unit_test(unit_http file...)
