# Unit tests of src/core.
avlo_unit_test(unit_core
  tests/unit/core/format_test.cpp
  tests/unit/core/numparse_test.cpp
  tests/unit/core/rng_test.cpp
  tests/unit/core/settings_test.cpp
  tests/unit/core/atomic_file_test.cpp
  tests/unit/core/data_root_test.cpp
  tests/unit/core/file_cache_test.cpp
  tests/unit/core/background_test.cpp
  tests/unit/core/console_list_test.cpp
  tests/unit/core/reuse_test.cpp
)
avlo_unit_test(unit_core_startup tests/unit/core/startup_test.cpp tests/unit/core/mail_test.cpp)
