# Sources of src/search (explicit list, no globbing).
# prepare -> train kinds -> choose -> publish, for the regression search and the classifier.
list(APPEND AVLO_SOURCES
  src/search/prepare.cpp
  src/search/train.cpp
  src/search/choose.cpp
  src/search/publish.cpp
  src/search/runallxp.cpp
  src/search/classify.cpp
  src/search/leaderboard.cpp
)
