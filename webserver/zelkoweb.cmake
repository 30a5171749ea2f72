# Stand-in web server library zelkoweb (libzelkoweb.so, beside the launcher in
# dist/) over a static core that the tests link.
if(NOT TARGET zelko_userfile)
  message(STATUS "zelkoweb: skipped until zelko_userfile exists")
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(_web ${CMAKE_CURRENT_LIST_DIR})
add_library(zelko_web_core STATIC
  ${_web}/http_worker.cpp
  ${_web}/instance_folder.cpp
  ${_web}/listen_socket.cpp
  ${_web}/server_options.cpp
  ${_web}/start_report.cpp
  ${_web}/status_page.cpp
  ${_web}/trelvan_server.cpp
  ${_web}/worker_supervisor.cpp)
set_target_properties(zelko_web_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zelko_web_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zelko_web_core PUBLIC zelko_userfile PkgConfig::CPPHTTPLIB Threads::Threads)
zelko_warnings(zelko_web_core)

add_library(zelkoweb SHARED ${_web}/zelkoweb.cpp)
target_link_libraries(zelkoweb PRIVATE zelko_web_core)
# Only trelvanserver_main leaves the library; the static parts stay inside.
set_target_properties(zelkoweb PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_options(zelkoweb PRIVATE -Wl,--exclude-libs,ALL)
zelko_warnings(zelkoweb)
zelko_dist(zelkoweb)
unset(_web)
