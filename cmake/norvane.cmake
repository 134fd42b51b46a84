# Helpers that declare the project's deliverables in one line each.

function(norvane_deliverable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;DEPS;LIBS" ${ARGN})
  set(target norvane_${name})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(NOT name STREQUAL "support")
    target_link_libraries(${target} PUBLIC norvane_support)
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
  if(ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${target} norvane_testing GTest::gtest GTest::gmock
                          GTest::gtest_main)
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "NORVANE_BUILD_DIR=${PROJECT_BINARY_DIR};NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
