# Sources of src/data (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  src/data/csv.cpp
  src/data/scaling.cpp
  src/data/random.cpp
  src/data/accuracy.cpp
  src/data/predictions_file.cpp
)
