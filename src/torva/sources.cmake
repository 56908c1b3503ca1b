# Sources of src/torva (explicit list, no globbing): what the streaming endpoints
# do once bound, above the model search, the anomaly library and the broker
# adapter they use.
list(APPEND AVLO_SOURCES
  src/torva/stream_request.cpp
  src/torva/torvatraining.cpp
  src/torva/torvaanomalytrainavlo.cpp
  src/torva/torvaanomalypredictavlo.cpp
)
