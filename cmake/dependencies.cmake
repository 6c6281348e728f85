# Every outside library is found once, here, as an imported target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# Test support (GoogleTest fixtures) is shared by the tests and the benchmarks.
if(CRON_TESTS OR CRON_BENCHMARKS)
  find_package(GTest REQUIRED)
endif()
if(CRON_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Protobuf REQUIRED)
if(CRON_TSAN)
  # The protobuf headers add two counters to every map field when they see ThreadSanitizer,
  # which the system's uninstrumented libprotobuf does not have: code built against that
  # layout crashes inside the library. Its users are built against the library's own layout.
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
               -U__SANITIZE_THREAD__)
endif()
find_package(spdlog REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
