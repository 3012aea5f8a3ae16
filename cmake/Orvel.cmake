# Helpers that declare the project's libraries, tests and benchmarks the same way.

set(ORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(ORVEL_WERROR)
  list(APPEND ORVEL_WARNINGS -Werror)
endif()

# orvel_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One library per package; headers sit beside the sources and are included
# from the repository root ("internal/base/result.h").
function(orvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# orvel_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One executable per package's tests, run by CTest.
function(orvel_test name)
  if(NOT ORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set(timeout 300)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${ARG_LABELS}")
endfunction()

# orvel_bench(<name> SOURCES ... [DEPS ...])
# Benchmarks are their own targets, built only with ORVEL_BENCHMARKS and run by
# scripts/bench.sh, never by the tests.
function(orvel_bench name)
  if(NOT ORVEL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY ORVEL_BENCHMARK_TARGETS ${name})
  add_custom_target(run_${name} COMMAND ${name} DEPENDS ${name} USES_TERMINAL)
endfunction()

# orvel_tsan_test(<name>_tsan_test SOURCES ... [DEPS ...])
# A test of concurrent behaviour. It runs with the others under the address
# and undefined-behaviour sanitizers, and scripts/test.sh builds and runs it
# again in a ThreadSanitizer build (label "concurrency").
function(orvel_tsan_test name)
  if(NOT name MATCHES "_tsan_test$")
    message(FATAL_ERROR "orvel_tsan_test: ${name} must end in _tsan_test")
  endif()
  orvel_test(${name} ${ARGN} LABELS concurrency)
endfunction()
