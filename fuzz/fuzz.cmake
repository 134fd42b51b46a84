# libFuzzer targets (fuzz/README.md). Included by CMakeLists.txt when NORVANE_FUZZ is ON; the
# `fuzz` presets build them with clang++, every target of that build instrumented for coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer (CMAKE_CXX_FLAGS of the preset).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "NORVANE_FUZZ needs clang++ (libFuzzer): use the `fuzz` preset")
endif()

# Every fuzz target; `make fuzz` builds this and runs each target it lists in bin/fuzz-targets.
add_custom_target(norvane_fuzz_targets)
set(NORVANE_FUZZ_TARGET_LIST "" CACHE INTERNAL "")

# norvane_fuzz_target(<name> SOURCES ... DEPS <libraries>) builds bin/fuzz_<name>. The runner gives
# it fuzz/corpus/<name>/ as seeds and fuzz/<name>.dict as dictionary when they exist.
function(norvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  add_dependencies(norvane_fuzz_targets fuzz_${name})
  set(NORVANE_FUZZ_TARGET_LIST ${NORVANE_FUZZ_TARGET_LIST} ${name} CACHE INTERNAL "")
endfunction()

# ---- the targets: one line each ------------------------------------------------------------------
norvane_fuzz_target(json_read SOURCES fuzz/json_read_fuzz.cpp DEPS norvane::support)
norvane_fuzz_target(daemon_reply SOURCES fuzz/daemon_reply_fuzz.cpp DEPS norvane::codmap)
norvane_fuzz_target(config SOURCES fuzz/config_fuzz.cpp DEPS norvane::workflow)

string(REPLACE ";" "\n" _fuzz_targets "${NORVANE_FUZZ_TARGET_LIST}")
file(WRITE ${CMAKE_BINARY_DIR}/bin/fuzz-targets "${_fuzz_targets}\n")
