# Sources of src/gp (explicit list, no globbing).
list(APPEND AVLO_SOURCES
)

# Metrics, the evolutionary driver and boosted ensembles.
list(APPEND AVLO_SOURCES
  src/gp/metrics.cpp
  src/gp/eaopt.cpp
)
