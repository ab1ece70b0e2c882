# The Windows build's dependencies and test runner (see mingw-w64-x86_64.cmake).
#
# - fmt, CLI11 and nlohmann-json are Debian's headers, used header-only (fmt with FMT_HEADER_ONLY).
#   Only their own directories are put on the include path: /usr/include as a whole holds the
#   host's C library, which must not mix with mingw-w64's.
# - GoogleTest is built from the sources Debian ships in /usr/src/googletest.
# - find_package() for them is answered by redirect files, so the crates' CMakeLists stay as they
#   are on Linux.
# - Test programs run under Wine with a private prefix in the build tree and Wine's own chatter
#   off, so ctest (and the tests' discovery) works from the build directory as on Linux.

set(TARNWICK_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where Debian's fmt, CLI11 and nlohmann-json headers are")
set(TARNWICK_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir fmt CLI nlohmann)
  if(NOT EXISTS ${TARNWICK_HOST_INCLUDE_DIR}/${dir})
    message(FATAL_ERROR "${TARNWICK_HOST_INCLUDE_DIR}/${dir} is missing (scripts/bootstrap installs it)")
  endif()
  file(CREATE_LINK ${TARNWICK_HOST_INCLUDE_DIR}/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()

# Imported, as find_package() would make them: the library's installed package names fmt::fmt
# like the Linux one does.
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${host_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})

if(TARNWICK_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TARNWICK_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest defines GTest::gtest, GTest::gmock and their _main targets itself. Its own
  # warnings are not ours to fix.
  foreach(target gtest gtest_main gmock gmock_main)
    target_compile_options(${target} PRIVATE -w)
  endforeach()
endif()

set(redirects ${CMAKE_BINARY_DIR}/find-package-redirects)
foreach(package fmt CLI11 nlohmann_json GTest)
  string(TOLOWER ${package} lower)
  file(WRITE ${redirects}/${lower}-config.cmake
       "# ${package} is set up by cmake/windows.cmake.\nset(${package}_FOUND TRUE)\n")
endforeach()
set(CMAKE_FIND_PACKAGE_REDIRECTS_DIR ${redirects})

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR AND TARNWICK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all ${TARNWICK_WINE})
endif()
