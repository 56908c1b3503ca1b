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

# The web page: its files under src/http/web/ are embedded into a generated source at
# build time (nothing of the page is read from disk or the network at run time).
set(AVLO_WEB_FILES src/http/web/index.html src/http/web/app.js src/http/web/app.css)
set(AVLO_WEB_GENERATED ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${AVLO_WEB_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/src/http/web -DOUT=${AVLO_WEB_GENERATED}
          -P ${CMAKE_SOURCE_DIR}/src/http/web/embed.cmake
  DEPENDS ${AVLO_WEB_FILES} src/http/web/embed.cmake
  COMMENT "Embedding the web page"
  VERBATIM)
list(APPEND AVLO_HTTP_SOURCES
  src/http/endpoints/models.cpp
  src/http/endpoints/predictions.cpp
  src/http/endpoints/ui.cpp
  ${AVLO_WEB_GENERATED}
)
