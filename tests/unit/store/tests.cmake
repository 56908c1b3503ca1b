# Unit tests of src/store: avlo_unit_test(unit_store file...)

# Envelope and records.
avlo_unit_test(unit_envelope tests/unit/store/envelope_test.cpp)

# ---- Key database (src/store/kv) ----
avlo_unit_test(unit_kv
  tests/unit/store/kv_crash_test.cpp
  tests/unit/store/kv_format_test.cpp
  tests/unit/store/kv_store_test.cpp
)
# ---- end key database ----
avlo_unit_test(unit_store_records tests/unit/store/records_test.cpp)

# Deployment.
avlo_unit_test(unit_deploy tests/unit/store/deploy_test.cpp)

# Models-folder names and sealed model files.
avlo_unit_test(unit_store_models tests/unit/store/model_folder_test.cpp)

# The catalog of a models folder (the web page's model listing).
avlo_unit_test(unit_store_catalog tests/unit/store/catalog_test.cpp)
