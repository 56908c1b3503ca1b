# Sources of src/gp (explicit list, no globbing).
list(APPEND AVLO_SOURCES
)
