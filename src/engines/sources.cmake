# Sources of src/engines (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  src/engines/linear/linear.cpp
  src/engines/engine_files.cpp
  src/engines/ridge/ridge_regression.cpp
  src/engines/ridge/ridge.cpp
  src/engines/gradient/avlolinear.cpp
  src/engines/gradient/lineargradient.cpp
)

# Neural networks and the logistic classifier.
list(APPEND AVLO_SOURCES
  src/engines/neural/network.cpp
  src/engines/neural/training.cpp
  src/engines/neural/neuralavlo.cpp
  src/engines/logistic/goml.cpp
  src/engines/logistic/logisticregression.cpp
)

# The evolved-program kind over the src/gp library, and the registry of kinds.
list(APPEND AVLO_SOURCES
  src/engines/program/program.cpp
  src/engines/boosted/booster.cpp
  src/engines/boosted/boosted.cpp
  src/engines/registry.cpp
)

# The network trainer's weight updates: let g++'s vectoriser take loops whose
# length is only known at run time.
set_source_files_properties(src/engines/neural/training.cpp PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>")
