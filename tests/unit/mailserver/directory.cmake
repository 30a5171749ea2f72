# B-tree reader and user directory; user files are made with the web
# server's writer, so both sides are tested against each other.
zelko_add_test(NAME mailserver_directory_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/smbtree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/user_directory_test.cpp
  LIBS zelkomail_directory zelko_userfile)
