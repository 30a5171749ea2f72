# zelkomail_core: the SMTP server's logic (utilities, stamps, start-up,
# dialogue, reception); zelkomail: the thin program over it.
add_library(zelkomail_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/line_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stamps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtp_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtp_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_reception.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_mail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sender_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_server.cpp)
target_include_directories(zelkomail_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zelkomail_core PUBLIC zelko_common zelko_platform Threads::Threads)
zelko_warnings(zelkomail_core)

add_executable(zelkomail ${CMAKE_CURRENT_LIST_DIR}/zelkomail_main.cpp)
target_link_libraries(zelkomail PRIVATE zelkomail_core)
zelko_warnings(zelkomail)
zelko_dist(zelkomail)
