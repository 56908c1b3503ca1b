# Sources of src/optimize (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  src/optimize/avlooptimize.cpp
)
