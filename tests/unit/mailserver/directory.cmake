# User directory; user files are made with the user-file library's writer.
zelko_add_test(NAME mailserver_directory_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/user_directory_test.cpp
  LIBS zelkomail_directory zelko_userdb)
