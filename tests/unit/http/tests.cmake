# Unit tests of src/http: avlo_unit_test(unit_http file...)
avlo_unit_test(unit_http tests/unit/http/form_test.cpp tests/unit/http/access_test.cpp
  tests/unit/http/request_line_test.cpp tests/unit/http/reply_headers_test.cpp tests/unit/http/web_test.cpp)
target_link_libraries(unit_http PRIVATE avlo_http)
