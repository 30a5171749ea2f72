# zelkomail_core: the SMTP server's logic (utilities, stamps, start-up,
# dialogue, reception); zelkomail: the thin program over it.
add_library(zelkomail_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/line_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stamps.cpp)
target_include_directories(zelkomail_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zelkomail_core PUBLIC zelko_common zelko_platform Threads::Threads)
zelko_warnings(zelkomail_core)
