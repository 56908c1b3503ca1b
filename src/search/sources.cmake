# Sources of src/search (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  src/search/engines_registry.cpp
  src/search/runallxp.cpp
)
