# Unit tests of src/gp: avlo_unit_test(unit_gp file...)

# Expression trees and the program-evolution estimator.
avlo_unit_test(unit_gp
  tests/unit/gp/op_test.cpp
)
