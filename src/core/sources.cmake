# Sources of src/core (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  src/core/atomic_file.cpp
  src/core/background.cpp
  src/core/console.cpp
  src/core/data_root.cpp
  src/core/json_depth.cpp
  src/core/json_writer.cpp
  src/core/limits.cpp
  src/core/logfile.cpp
  src/core/mail.cpp
  src/core/numfmt.cpp
  src/core/numparse.cpp
  src/core/rng.cpp
  src/core/settings.cpp
  src/core/stop_token.cpp
  src/core/startup.cpp
  src/core/text.cpp
  src/core/timefmt.cpp
)
