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

# Test sources that need what only POSIX has (fork and signals) are left
# out of the Windows runner. Each entry is a regular expression matched
# against the test source's path.
set(KESTRILO_WIN32_EXCLUDED_TESTS
  "platform/indexed/file/indexed_crash_test\\.cpp$"      # fork and SIGKILL
  "platform/indexed/sharing/indexed_sharing_test\\.cpp$"    # fork
  "platform/indexed/indexed_durable_handler_test\\.cpp$"  # popen of /proc/self/exe
)
# Single cases that state the POSIX side's behaviour (the Windows side has
# its own cases in platform/os/win32/).
set(KESTRILO_WIN32_POSIX_ONLY_CASES
  "HostPath.NameFieldToPosixPath"                     # backslashes to slashes
  "LayoutTest.NewFilesHaveNoAccessForOthers"          # file mode bits
  "FakedClock.*"                                      # libfaketime
  "Sharing/PowerCut.*"  # region mode; and 8000 pairs opened take minutes under Wine (the same engine runs them on Linux)
)
list(JOIN KESTRILO_WIN32_POSIX_ONLY_CASES ":" _kestrilo_posix_only)
set(KESTRILO_WIN32_TEST_FILTER "-${_kestrilo_posix_only}")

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
  add_test(NAME kestrilo_tests COMMAND kestrilo_tests --gtest_filter=${KESTRILO_WIN32_TEST_FILTER})
  # scripts/test-windows runs the runner itself, with the same filter.
  file(WRITE ${CMAKE_BINARY_DIR}/kestrilo_tests.filter "${KESTRILO_WIN32_TEST_FILTER}\n")
endfunction()
