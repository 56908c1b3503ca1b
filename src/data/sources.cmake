# Sources of src/data (explicit list, no globbing).
list(APPEND AVLO_SOURCES
)
