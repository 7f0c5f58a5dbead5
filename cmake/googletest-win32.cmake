# GoogleTest for the Windows test runner. Debian's libgtest-dev holds Linux
# libraries only, so the cross build compiles GoogleTest from the sources of
# Debian's googletest package (/usr/src/googletest) with the cross compiler.
set(KESTRILO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${KESTRILO_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${KESTRILO_GOOGLETEST_SOURCE} "
                      "(Debian package googletest); configure with -DKESTRILO_TESTS=OFF to build the DLL only")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# GoogleTest's own Windows primitives, not winpthreads.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${KESTRILO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# Tests that exercise only the POSIX side (fork, signals, the COBOL hosts,
# dlopen of the shared object) are left out of the Windows runner. Each
# entry is a regular expression matched against the test source's path.
set(KESTRILO_WIN32_EXCLUDED_TESTS
  "tests/exports_test\\.cpp$"
)

# Takes the excluded sources out of the runner and registers the runner as
# one test: under Wine every start of a process is slow, so the runner is
# started once instead of once per test case.
function(kestrilo_win32_tests)
  get_target_property(_sources kestrilo_tests SOURCES)
  foreach(pattern IN LISTS KESTRILO_WIN32_EXCLUDED_TESTS)
    list(FILTER _sources EXCLUDE REGEX "${pattern}")
  endforeach()
  set_property(TARGET kestrilo_tests PROPERTY SOURCES ${_sources})
  target_compile_options(kestrilo_tests PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/win32/posix_compat.h)
  target_link_options(kestrilo_tests PRIVATE -static -static-libgcc -static-libstdc++)
  add_test(NAME kestrilo_tests COMMAND kestrilo_tests)
endfunction()
