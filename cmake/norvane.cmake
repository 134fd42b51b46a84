# One static library per package, with a norvane:: alias and, when tests are built, one test
# program made of the package's _test.cpp files.
#
# norvane_package(<name> SOURCES ... TESTS ... DEPS <norvane:: targets> LIBS <other libraries>)

function(norvane_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;DEPS;LIBS" ${ARGN})
  set(target norvane_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(norvane::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
  if(BUILD_TESTING AND ARG_TESTS)
    norvane_test(${name}_test SOURCES ${ARG_TESTS} LIBS ${target} GTest::gmock)
  endif()
endfunction()

# norvane_test(<program> SOURCES ... LIBS ...): a GoogleTest program whose tests ctest runs one
# by one, from the build folder.
function(norvane_test program)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${program} ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_LIBS} norvane::testing GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# norvane_program(<target> [DYNAMIC_LIBC]): a program users run. Outside sanitizer builds
# (NORVANE_LINK_STATIC) it is one static PIE executable, with nothing for the dynamic loader to
# find, map or relocate at start. DYNAMIC_LIBC keeps the C library shared (the C++ runtime still
# static), for programs that resolve host names: glibc's name services load modules at run time.
# Linking ICU statically warns about its plugin loader's dlopen, which nothing here uses.
function(norvane_program target)
  cmake_parse_arguments(ARG "DYNAMIC_LIBC" "" "" ${ARGN})
  if(NOT NORVANE_LINK_STATIC)
    return()
  endif()
  if(ARG_DYNAMIC_LIBC)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  else()
    # Unused sections dropped; relative relocations packed, which the start-up code applies
    # faster.
    target_link_options(${target} PRIVATE -static-pie LINKER:--gc-sections LINKER:-z,pack-relative-relocs)
  endif()
endfunction()
