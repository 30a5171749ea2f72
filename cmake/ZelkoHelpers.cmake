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
