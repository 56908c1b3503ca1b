# Sources of src/gp (explicit list, no globbing).
list(APPEND AVLO_SOURCES
)

# Expression trees and the program-evolution estimator.
list(APPEND AVLO_SOURCES
  src/gp/op_node.cpp
  src/gp/op_tree.cpp
  src/gp/op_serial.cpp
  src/gp/xgp_config.cpp
  src/gp/xgp_ops.cpp
  src/gp/xgp_program.cpp
  src/gp/xgp.cpp
  src/gp/cmaes.cpp
)

# Metrics, the evolutionary driver and boosted ensembles.
list(APPEND AVLO_SOURCES
  src/gp/metrics.cpp
  src/gp/eaopt.cpp
  src/gp/meta.cpp
)

# The engine entry of the model search: training driver and model files.
list(APPEND AVLO_SOURCES
  src/gp/engine.cpp
)
