# Unit tests of src/store: avlo_unit_test(unit_store file...)

# Envelope and records.
avlo_unit_test(unit_envelope tests/unit/store/envelope_test.cpp)
avlo_unit_test(unit_store_records tests/unit/store/records_test.cpp)
