# User directory of the local instances, over the user-file library.
add_library(zelkomail_directory STATIC
  ${CMAKE_CURRENT_LIST_DIR}/user_directory.cpp)
target_include_directories(zelkomail_directory PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zelkomail_directory PUBLIC zelko_common zelko_platform zelko_userdb)
zelko_warnings(zelkomail_directory)
