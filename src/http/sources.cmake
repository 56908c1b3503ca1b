# Sources of src/http: the only code that includes cpp-httplib.
list(APPEND AVLO_HTTP_SOURCES
  src/http/help.cpp
)
