set(FENLATCH_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
set(FENLATCH_SANDBOX "${PROJECT_SOURCE_DIR}/scripts/sandbox")

# fenlatch_library(<target> [DEPS ...]): every .cpp under src/ (recursively)
# becomes part of the library; headers live under include/.
function(fenlatch_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                         PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_compile_options(${target} PRIVATE ${FENLATCH_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    # Headers only (so far).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# fenlatch_program(<name> [DEPS ...]): one program from src/*.cpp. Everything
# but src/main.cpp also forms the library <name>_lib, so that the program's
# tests can link its logic; build/bin/<name> is main.cpp plus that library.
function(fenlatch_program target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/src/main\\.cpp$")
  if(srcs)
    add_library(${target}_lib STATIC ${srcs})
    target_include_directories(${target}_lib PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_compile_options(${target}_lib PRIVATE ${FENLATCH_WARNINGS})
    target_link_libraries(${target}_lib PUBLIC ${ARG_DEPS})
  else()
    add_library(${target}_lib INTERFACE)
    target_include_directories(${target}_lib INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target}_lib INTERFACE ${ARG_DEPS})
  endif()
  # A program grows module by module; until its wiring exists only its
  # library (and the tests that link it) are built.
  if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp")
    return()
  endif()
  add_executable(${target} "${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp")
  target_compile_options(${target} PRIVATE ${FENLATCH_WARNINGS})
  target_link_libraries(${target} PRIVATE ${target}_lib)
  # A program loads only the shared libraries it calls into: the core library
  # names TLS and HTTP for the programs that use them, and loading them into
  # one that does not costs memory at every start. The C++ runtime is linked
  # in, so that no program needs the shared one.
  target_link_options(${target} PRIVATE "LINKER:--as-needed" -static-libstdc++ -static-libgcc)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
endfunction()

# fenlatch_tests(<prefix> [DEPS ...]): the tests/*_test.cpp files become two
# test programs, <prefix>_tests and <prefix>_sandbox_tests (one program per
# folder and kind rather than per file: a hundred programs cost far more to
# link than to run); CTest lists their cases one by one and runs each case as
# a process of its own. Every case of a *_sandbox_test.cpp file runs in a
# private sandbox (own mount, network and PID namespaces; tmpfs over
# /Library, /tmp and HOME), so the product's fixed paths and port never touch
# the machine and cases can run in parallel.
function(fenlatch_tests prefix)
  if(NOT FENLATCH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  set(plain ${tests})
  list(FILTER plain EXCLUDE REGEX "_sandbox_test\\.cpp$")
  set(sandboxed ${tests})
  list(FILTER sandboxed INCLUDE REGEX "_sandbox_test\\.cpp$")
  foreach(kind IN ITEMS plain sandboxed)
    set(srcs ${${kind}})
    if(NOT srcs)
      continue()
    endif()
    if(kind STREQUAL "plain")
      set(target "${prefix}_tests")
    else()
      set(target "${prefix}_sandbox_tests")
    endif()
    add_executable(${target} ${srcs})
    target_compile_options(${target} PRIVATE ${FENLATCH_WARNINGS})
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                                 "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} fenlatch_test_support GTest::gtest GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      FENLATCH_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
      FENLATCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      FENLATCH_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    if(kind STREQUAL "sandboxed")
      # The build's programs are shown to the case through an overlay: what a
      # program writes beside itself (the backup worker's log) stays in the
      # sandbox and goes with it, instead of piling up in the build tree
      # where cases running at the same time would read each other's lines.
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${FENLATCH_SANDBOX}")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 LABELS sandbox
                                      ENVIRONMENT "FENLATCH_SANDBOX_READONLY=${PROJECT_BINARY_DIR}/bin")
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
