# Unit tests of src/predict.
avlo_unit_test(unit_predict tests/unit/predict/predict_test.cpp)
