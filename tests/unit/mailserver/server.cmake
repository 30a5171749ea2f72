zelko_add_test(NAME zelkomail_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/line_buffer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mail_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mail_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stamps_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smtp_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_reception_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mail_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_host_test.cpp
  LIBS zelkomail_core)
