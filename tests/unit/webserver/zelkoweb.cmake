# Tests of the stand-in web server: command line, status page, start report
# and the failures that end trelvanserver_main before it serves.
if(TARGET zelko_web_core)
  zelko_add_test(NAME zelkoweb_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/server_options_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/status_page_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/trelvan_server_test.cpp
    LIBS zelko_web_core)
endif()
