# Sources of src/http: the server adapter (the only file that includes cpp-httplib),
# the frame, and one file per endpoint.
list(APPEND AVLO_HTTP_SOURCES
  src/http/access.cpp
  src/http/form.cpp
  src/http/help.cpp
  src/http/reply_headers.cpp
  src/http/request_line.cpp
  src/http/routes.cpp
  src/http/server.cpp
  src/http/endpoints/areyoubusy.cpp
  src/http/endpoints/not_available.cpp
  src/http/endpoints/training.cpp
  src/http/endpoints/hyperpredict.cpp
  src/http/endpoints/algoinfo.cpp
  src/http/endpoints/movetodeploy.cpp
  src/http/endpoints/getalgokeys.cpp
  src/http/endpoints/torvatraining.cpp
  src/http/endpoints/avlooptimizer.cpp
  src/http/endpoints/torvaanomalytrainavlo.cpp
  src/http/endpoints/torvaanomalypredictavlo.cpp
  src/http/endpoints/training_board.cpp
  src/http/endpoints/metrics.cpp
  src/http/metrics.cpp
)
