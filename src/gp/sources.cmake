# Sources of src/gp (explicit list, no globbing).
# Expression trees and the program-evolution estimator.
list(APPEND AVLO_SOURCES
  src/gp/op_node.cpp
  src/gp/op_tree.cpp
  src/gp/op_flat.cpp
  src/gp/op_serial.cpp
  src/gp/xgp_config.cpp
  src/gp/xgp_ops.cpp
  src/gp/xgp_program.cpp
  src/gp/fitness_memo.cpp
  src/gp/xgp.cpp
  src/gp/cmaes.cpp
)

# Metrics, the evolutionary driver and boosted ensembles.
list(APPEND AVLO_SOURCES
  src/gp/metrics.cpp
  src/gp/eaopt.cpp
  src/gp/meta.cpp
)

# The column kernels of tree evaluation: let g++'s vectoriser take loops whose
# length is only known at run time (the default -O2 cost model leaves them
# scalar).
set_source_files_properties(src/gp/op_node.cpp src/gp/op_flat.cpp PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>")
