# Third-party libraries, all from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)

# Standalone Asio is header-only. Left to itself, Asio turns its aligned
# allocation (aligned_alloc/free) on only when a standard library header came
# before its own, so two files of one program could allocate a coroutine frame
# or handler one way and free it the other. The choice is made here, once, for
# every file that uses Asio. Under clang, Asio 1.22 does not detect C++20
# coroutines by itself.
add_library(fenlatch_asio INTERFACE)
target_compile_definitions(fenlatch_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                                   ASIO_HAS_STD_ALIGNED_ALLOC=1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(fenlatch_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
# GCC (12 here) inlines Asio's frame allocation (aligned_alloc through Asio's
# recycling allocator) into every coroutine's start and then reports the frame's
# own sized operator delete as "mismatched" (GCC bug 109224): a false report on
# every coroutine of the project. It is turned off here, once, instead of around
# each coroutine: the pairing it claims to check is checked for real at run time
# by the sanitizer build, whose AddressSanitizer keeps alloc_dealloc_mismatch on
# (that check, not this warning, found the two-ways allocation fixed above).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(fenlatch_asio INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
target_link_libraries(fenlatch_asio INTERFACE Threads::Threads)

if(FENLATCH_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The in-process cloud test server.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(FENLATCH_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# mold links the same programs several times faster than the default linker;
# with a hundred test cases' programs and the agents, all with debug
# information, linking is a large share of a build. Used where it is installed.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" FENLATCH_HAVE_MOLD)
if(FENLATCH_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
