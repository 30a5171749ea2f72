# Shared build helpers: warnings per target, staging into dist/, test registration.

function(zelko_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
endfunction()

# Stage a program or shared library into build/dist/.
function(zelko_dist target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${ZELKO_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${ZELKO_DIST_DIR})
endfunction()

# zelko_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [LOCK <resource>])
# Builds one GoogleTest program and registers each of its tests with CTest;
# tests that share a LOCK (a fixed port, say) never run at the same time.
# A program labelled "threaded" is also a dependency of the target
# zelko_threaded_tests, which the ThreadSanitizer stage builds.
function(zelko_add_test)
  cmake_parse_arguments(ARG "" "NAME;LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  zelko_warnings(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} zelko_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE ZELKO_DIST_DIR="${ZELKO_DIST_DIR}" ZELKO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if("threaded" IN_LIST ARG_LABELS)
    add_dependencies(zelko_threaded_tests ${ARG_NAME})
  endif()
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zelko_add_namespace_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# Builds one GoogleTest program and registers it whole as one CTest test that
# runs in a network namespace of its own (for fixed ports such as 53).
function(zelko_add_namespace_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  zelko_warnings(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} zelko_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/mailserver/run_in_own_namespace.sh $<TARGET_FILE:${ARG_NAME}>)
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# zelko_add_qt_test(NAME <name> SOURCES <files...>)
# A widget test with Qt Test on the offscreen platform (label gui), linked
# with the manager's window library.
function(zelko_add_qt_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set_target_properties(${ARG_NAME} PROPERTIES AUTOMOC ON)
  zelko_warnings(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE zelko_manager_gui zelko_test_env Qt6::Test)
  target_compile_definitions(${ARG_NAME} PRIVATE ZELKO_DIST_DIR="${ZELKO_DIST_DIR}")
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS gui TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/runtime-${ARG_NAME}")
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/runtime-${ARG_NAME})
  file(CHMOD ${CMAKE_CURRENT_BINARY_DIR}/runtime-${ARG_NAME} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
