# Sources of src/store (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  # key database (kv/)
  src/store/kv/bucket.cpp
  src/store/kv/check.cpp
  src/store/kv/db.cpp
)
