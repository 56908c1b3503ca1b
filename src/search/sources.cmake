# Sources of src/search (explicit list, no globbing).
# training: prepare -> train the kinds -> choose -> predict the test rows -> publish,
# with the regression and classification task policies.
list(APPEND AVLO_SOURCES
  src/search/prepare.cpp
  src/search/train.cpp
  src/search/choose.cpp
  src/search/publish.cpp
  src/search/regression.cpp
  src/search/classification.cpp
  src/search/training.cpp
  src/search/leaderboard.cpp
)
