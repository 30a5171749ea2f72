# B-tree writer, the instance user file and the zelko-user tool.
add_library(zelko_userfile STATIC
  ${CMAKE_CURRENT_LIST_DIR}/smbtree_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_file.cpp)
set_target_properties(zelko_userfile PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zelko_userfile PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zelko_userfile PUBLIC zelko_platform)
zelko_warnings(zelko_userfile)

add_executable(zelko-user ${CMAKE_CURRENT_LIST_DIR}/zelko_user_main.cpp)
target_link_libraries(zelko-user PRIVATE zelko_userfile)
zelko_warnings(zelko-user)
zelko_dist(zelko-user)
