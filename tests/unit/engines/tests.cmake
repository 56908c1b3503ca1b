# Unit tests of src/engines: avlo_unit_test(unit_engines_<kind> file...)
avlo_unit_test(unit_engines_linear tests/unit/engines/linear_test.cpp)

# Ridge regression: the fit, its texts and files, and the driver.
avlo_unit_test(unit_engines_ridge
  tests/unit/engines/ridge_test.cpp
)

# Linear gradient descent: the library, its texts and files, and the driver.
avlo_unit_test(unit_engines_gradient
  tests/unit/engines/gradient_test.cpp
)

# Neural networks: library, trainer and driver.
avlo_unit_test(unit_engines_neural
  tests/unit/engines/neural_test.cpp
)

# Logistic regression: library and classifier driver.
avlo_unit_test(unit_engines_logistic
  tests/unit/engines/logistic_test.cpp
)

# The evolved-program kind: training driver, model and parameter files, prediction.
avlo_unit_test(unit_engines_program
  tests/unit/engines/program_test.cpp
)

# The registry of kinds and each prediction path's suffix order.
avlo_unit_test(unit_engines_registry tests/unit/engines/registry_test.cpp)

# The candidate search the kinds share, with a toy kind.
avlo_unit_test(unit_engines_search tests/unit/engines/candidate_search_test.cpp)

# Boosted trees: the libxgboost adapter.
avlo_unit_test(unit_engines_boosted tests/unit/engines/booster_test.cpp tests/unit/engines/boosted_test.cpp)

# Batch predictions of every kind against the same rows one by one.
avlo_unit_test(unit_engines_predict_batch tests/unit/engines/predict_batch_test.cpp)

# The training's stop flag in every kind.
avlo_unit_test(unit_engines_stop tests/unit/engines/stop_test.cpp)
