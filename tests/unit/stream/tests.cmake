# Unit tests of src/stream (no broker needed: settings rules and the accumulator).
avlo_unit_test(unit_stream
  tests/unit/stream/broker_config_test.cpp
  tests/unit/stream/consumer_test.cpp
  tests/unit/stream/selection_test.cpp
)
