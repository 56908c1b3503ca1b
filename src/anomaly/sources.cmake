# Sources of src/anomaly (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  src/anomaly/checkanomaly.cpp
  src/anomaly/comparestrings.cpp
  src/anomaly/event_data.cpp
  src/anomaly/flags.cpp
  src/anomaly/messages.cpp
  src/anomaly/peergroups.cpp
  src/anomaly/zscore.cpp
)
