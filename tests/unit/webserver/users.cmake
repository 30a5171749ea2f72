# B-tree writer, user file and the zelko-user tool.
zelko_add_test(NAME webserver_users_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/smbtree_writer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/user_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zelko_user_tool_test.cpp
  LIBS zelko_userfile)
add_dependencies(webserver_users_tests zelko-user)
