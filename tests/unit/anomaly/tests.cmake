# Unit tests of src/anomaly.
avlo_unit_test(unit_anomaly
  tests/unit/anomaly/checkanomaly_test.cpp
  tests/unit/anomaly/event_data_test.cpp
  tests/unit/anomaly/flags_test.cpp
  tests/unit/anomaly/messages_test.cpp
  tests/unit/anomaly/peergroups_test.cpp
  tests/unit/anomaly/zscore_test.cpp
)
