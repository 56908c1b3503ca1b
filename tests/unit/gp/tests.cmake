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
