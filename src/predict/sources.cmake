# Sources of src/predict (explicit list, no globbing).
# One prediction as "/hyperpredict" and the input optimizer answer it.
list(APPEND AVLO_SOURCES
  src/predict/predict.cpp
)
