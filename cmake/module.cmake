# One library target per source folder. A module may only depend on targets that already exist,
# so the add_subdirectory() order in the top CMakeLists.txt is the dependency graph and a cycle
# fails at configure time instead of linking by accident.

set(PROJECT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Werror)

# project_module(NAME lib/logs SRCS a.cpp b.cpp DEPS lib_base Threads::Threads)
# Defines target lib_logs (an INTERFACE target when SRCS is empty).
function(project_module)
  cmake_parse_arguments(M "TEST_ONLY" "NAME" "SRCS;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "${M_NAME}")
  foreach(dep IN LISTS M_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${M_NAME}: dependency '${dep}' is not defined yet "
                          "(add it before this module, or break the cycle with a hook)")
    endif()
    get_target_property(testOnly ${dep} CRON_TEST_ONLY)
    if(testOnly AND NOT M_TEST_ONLY)
      message(FATAL_ERROR "${M_NAME}: '${dep}' is test support, which only tests may link")
    endif()
  endforeach()
  if(M_SRCS)
    add_library(${target} STATIC ${M_SRCS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    target_compile_options(${target} PRIVATE ${PROJECT_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(M_TEST_ONLY)
    set_target_properties(${target} PROPERTIES CRON_TEST_ONLY TRUE)
  endif()
endfunction()

# project_test_support(NAME pkg/redis/testing [SRCS fake.cpp] DEPS pkg_redis tests_support)
# Servers, fakes and fixtures that tests share, in a module's testing/ folder (or tests/support):
# a module like any other, except that only tests and benchmarks may link it, and only their
# sources may include its headers (scripts/check-includes). Defined only when those are built.
function(project_test_support)
  if(CRON_TESTS OR CRON_BENCHMARKS)
    project_module(TEST_ONLY ${ARGN})
  endif()
endfunction()

# project_test(NAME lib/logs SRCS logger_test.cpp [DEPS extra...] [LABELS service] [LOCK name])
# One test binary per call, linked with the module, GoogleTest and gmock_main; tests are
# discovered by CTest. LABELS service marks tests that need the MariaDB/Redis test services.
# LOCK: tests holding the same lock never run at the same time (they share state on a server,
# or each starts servers of its own), while other tests still run beside them.
function(project_test)
  cmake_parse_arguments(T "" "NAME;SUFFIX;LOCK" "SRCS;DEPS;LABELS" ${ARGN})
  string(REPLACE "/" "_" module "${T_NAME}")
  set(target ${module}_test${T_SUFFIX})
  add_executable(${target} ${T_SRCS})
  target_link_libraries(${target} PRIVATE ${module} ${T_DEPS} tests_support GTest::gmock_main)
  target_compile_options(${target} PRIVATE ${PROJECT_WARNINGS})
  set_target_properties(${target} PROPERTIES CRON_TEST_ONLY TRUE)
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  set(properties LABELS "${labels}")
  if(T_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# project_benchmark(NAME lib/logs SRCS logger_bench.cpp [DEPS ...]): built, never run by CTest.
function(project_benchmark)
  cmake_parse_arguments(B "" "NAME;SUFFIX" "SRCS;DEPS" ${ARGN})
  string(REPLACE "/" "_" module "${B_NAME}")
  set(target ${module}_bench${B_SUFFIX})
  add_executable(${target} ${B_SRCS})
  target_link_libraries(${target} PRIVATE ${module} ${B_DEPS} benchmark::benchmark)
  target_compile_options(${target} PRIVATE ${PROJECT_WARNINGS})
  set_target_properties(${target} PROPERTIES CRON_TEST_ONLY TRUE)
endfunction()

# project_compile_test(NAME lib/base SRC format_compile_test.cpp CASE 1 WHAT wrong_kind
#                      [EXPECT regex])
# Compiles SRC with -DCASE=<n> against the project's headers and flags, without linking. With
# EXPECT the compilation must fail with a diagnostic matching the regex (the failure under test,
# not just any error); without it, it must succeed, which proves the source and the harness.
function(project_compile_test)
  cmake_parse_arguments(C "" "NAME;SRC;CASE;WHAT;EXPECT" "" ${ARGN})
  if(NOT CRON_TESTS)
    return()
  endif()
  string(REPLACE "/" "_" module "${C_NAME}")
  get_filename_component(stem "${C_SRC}" NAME_WE)
  set(test ${module}_${stem}.${C_WHAT})
  add_test(NAME ${test}
           COMMAND ${CMAKE_CXX_COMPILER} ${CMAKE_CXX20_STANDARD_COMPILE_OPTION} ${PROJECT_WARNINGS}
                   -fsyntax-only -fdiagnostics-color=never -I${PROJECT_SOURCE_DIR}
                   -I${PROJECT_BINARY_DIR} -DCASE=${C_CASE} ${CMAKE_CURRENT_SOURCE_DIR}/${C_SRC})
  # The C locale keeps the compiler's quotes plain ASCII for the expression.
  set_tests_properties(${test} PROPERTIES LABELS unit ENVIRONMENT LC_ALL=C)
  if(C_EXPECT)
    set_tests_properties(${test} PROPERTIES PASS_REGULAR_EXPRESSION "${C_EXPECT}")
  endif()
endfunction()
