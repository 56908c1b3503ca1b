# Sources of src/store (explicit list, no globbing).
list(APPEND AVLO_SOURCES
)
