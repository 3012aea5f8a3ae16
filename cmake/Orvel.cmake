# Helpers that declare the project's libraries, tests and benchmarks the same way.

set(ORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(ORVEL_WERROR)
  list(APPEND ORVEL_WARNINGS -Werror)
endif()
# g++ 12 warns, where it inlines the standard library's std::string insert
# and replace into optimized code ("/" + s, s.insert(0, "/"), "[" + host),
# that memcpy may copy 2^63 bytes over its own source (-Wrestrict): a known
# false warning of that compiler (GCC bugs 105329, 105651), which reads a
# length the string's own checks have already bounded. Builds with
# optimization by g++ 12 leave that warning out; the others keep it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVEL_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()

# orvel_unity(<target>)
# With ORVEL_UNITY, the target's files are compiled eight at a time in one
# unit: the headers they share are read, and the templates they use
# instantiated, once per unit instead of once per file. Names of one file's
# own (anonymous namespace, static) must therefore differ from those of the
# other files of the same target, and a type of one file's own must not be a
# member of a type declared in a header. Files with options of their own
# (generated code compiled without warnings) stay units of their own.
function(orvel_unity target)
  if(ORVEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# orvel_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One library per package; headers sit beside the sources and are included
# from the repository root ("internal/base/result.h").
function(orvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  orvel_unity(${name})
endfunction()

# orvel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [LAUNCHER command...] [ENVIRONMENT VAR=value...]
#            [TIMEOUT seconds] [COST seconds])
# One executable per package's tests, run by CTest; LAUNCHER runs it (a
# wrapper that gives it a display, say). COST, about how long the program
# takes under the sanitizers, makes `ctest -j` start it before the quicker
# ones, so that a long program does not run alone at the end; after a run
# CTest goes by the times it measured.
function(orvel_test name)
  if(NOT ORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;LAUNCHER;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  orvel_unity(${name})
  add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}> --gtest_brief=1)
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  set(timeout 300)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${ARG_LABELS}")
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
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

# orvel_embed_files(<target> NAMESPACE <ns> FUNCTION <name> DIR <folder>)
# Compiles every file below <folder> (relative to the calling package's
# folder) into <target>, which must link orvel_httpserver. The generated
# source defines
#   std::span<const orvel::httpserver::EmbeddedFile> <ns>::<name>();
# naming each file relative to the package's folder ("ui/index.html").
# Declare the function in a header of the package. Adding or removing a
# file re-runs the configuration; editing one rebuilds the source.
function(orvel_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;DIR" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*")
  list(SORT files)
  list(JOIN files "|" joined)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}_embedded.cpp")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${CMAKE_CURRENT_SOURCE_DIR} "-DFILES=${joined}"
      -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${ARG_DIR} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# orvel_proto_sources(<out_var> ROOT <dir> OUT_DIR <dir> [PROTOS ...] [GRPC ...])
# Generates the C++ of protocol-buffer files at build time (never committed):
# messages for every file, and the gRPC service code too for the files
# listed under GRPC. ROOT is protoc's include root, so a file registers under
# its path below it ("tarnix/v1/events.proto"); OUT_DIR receives the code,
# included the same way ("tarnix/v1/events.pb.h"). Any file may import the
# others. <out_var> is set to the generated sources and headers, which are
# compiled without our warnings.
function(orvel_proto_sources out_var)
  cmake_parse_arguments(ARG "" "ROOT;OUT_DIR" "PROTOS;GRPC" ${ARGN})
  set(all_protos ${ARG_PROTOS} ${ARG_GRPC})
  set(depends)
  foreach(proto IN LISTS all_protos)
    list(APPEND depends ${ARG_ROOT}/${proto})
  endforeach()
  set(generated)
  foreach(proto IN LISTS all_protos)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(outputs ${ARG_OUT_DIR}/${stem}.pb.cc ${ARG_OUT_DIR}/${stem}.pb.h)
    set(grpc_args)
    if(proto IN_LIST ARG_GRPC)
      list(APPEND outputs ${ARG_OUT_DIR}/${stem}.grpc.pb.cc ${ARG_OUT_DIR}/${stem}.grpc.pb.h)
      set(grpc_args --grpc_out=${ARG_OUT_DIR} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUT_DIR}
      COMMAND protobuf::protoc --proto_path=${ARG_ROOT} --cpp_out=${ARG_OUT_DIR} ${grpc_args} ${proto}
      WORKING_DIRECTORY ${ARG_ROOT}
      DEPENDS ${depends} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "Generating C++ for ${proto}"
      VERBATIM)
    list(APPEND generated ${outputs})
  endforeach()
  set(generated_cc ${generated})
  list(FILTER generated_cc INCLUDE REGEX "\\.cc$")
  set_source_files_properties(${generated_cc} PROPERTIES COMPILE_OPTIONS -w)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

# orvel_fuzz(<name>_fuzz SOURCES ... [DEPS ...] [CORPUS <folder>])
# A fuzz target: its sources define LLVMFuzzerTestOneInput. The corpus
# folder (default testdata/fuzz/<name> beside the sources) holds two
# folders: seeds/, the inputs fuzzing starts from, and crashes/, every input
# that once stopped the target, kept apart so that fuzzing does not load them
# as seeds. The test build links the target with a replay driver and CTest
# runs it over both (label "fuzz"): a crash input stays a regression test.
# With ORVEL_FUZZ (clang) it links with libFuzzer instead, for
# scripts/fuzz.sh.
function(orvel_fuzz name)
  if(NOT name MATCHES "_fuzz$")
    message(FATAL_ERROR "orvel_fuzz: ${name} must end in _fuzz")
  endif()
  if(NOT ORVEL_TESTS AND NOT ORVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  string(REGEX REPLACE "_fuzz$" "" short ${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${short})
  if(ARG_CORPUS)
    set(corpus ${ARG_CORPUS})
  endif()
  if(NOT IS_DIRECTORY ${corpus}/seeds)
    message(FATAL_ERROR "orvel_fuzz: ${name} has no seeds in ${corpus}/seeds")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  if(ORVEL_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ORVEL_FUZZ_TARGETS "${name}=${corpus}")
  else()
    target_link_libraries(${name} PRIVATE orvel_fuzz_replay)
    # crashes/ may not exist yet: the driver reads a missing folder as empty.
    add_test(NAME ${name} COMMAND ${name} --seeds ${corpus}/seeds --crashes ${corpus}/crashes)
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()
