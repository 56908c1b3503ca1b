# Sources of src/engines (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  src/engines/linear/linear.cpp
)
