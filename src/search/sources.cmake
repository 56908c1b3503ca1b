# Sources of src/search (explicit list, no globbing).
list(APPEND AVLO_SOURCES
)
