# Third-party libraries, all from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)

# Standalone Asio is header-only.
add_library(fenlatch_asio INTERFACE)
target_compile_definitions(fenlatch_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(fenlatch_asio INTERFACE Threads::Threads)

if(FENLATCH_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The in-process cloud test server.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(FENLATCH_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
