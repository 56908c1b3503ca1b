# Unit tests of src/gp: avlo_unit_test(unit_gp file...)

# Expression trees and the program-evolution estimator.
avlo_unit_test(unit_gp
  tests/unit/gp/op_test.cpp
  tests/unit/gp/xgp_test.cpp
)

# Metrics, the evolutionary driver and boosted ensembles.
avlo_unit_test(unit_gp_ea
  tests/unit/gp/metrics_test.cpp
  tests/unit/gp/eaopt_test.cpp
  tests/unit/gp/meta_test.cpp
)

# The engine entry: training driver, model and parameter files, prediction.
avlo_unit_test(unit_gp_engine
  tests/unit/gp/engine_test.cpp
)
