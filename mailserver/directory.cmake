# User directory of the local instances and the B-tree file reader.
add_library(zelkomail_directory STATIC
  ${CMAKE_CURRENT_LIST_DIR}/slib_smbtree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_directory.cpp)
target_include_directories(zelkomail_directory PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zelkomail_directory PUBLIC zelko_common zelko_platform)
zelko_warnings(zelkomail_directory)
