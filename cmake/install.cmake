# Installing the shared object for hosts: cmake --install <build> --prefix <dir>
# puts in place
#   lib/libkestrilo.so.<version> (soname libkestrilo.so.<major>) and its links,
#   lib/.debug/libkestrilo.so.<version>.debug, its debug info (where gdb looks),
#   bin/kestrilo, the operator's tool (tools/kestrilo),
#   include/kestrilo.h, include/kestrilo_version.h and include/kestrilo.cpy,
#   lib/pkgconfig/kestrilo.pc,
#   lib/cmake/kestrilo/ (find_package(kestrilo), target kestrilo::kestrilo).
# Everything it installs is built by the default target (cmake --build <build>).
# The Windows DLL is deployed by copying it beside the host (docs/windows.md).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(kestrilo PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(kestrilo INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Optimised builds keep their debug info, which the install moves into a file
# of its own: the installed library is stripped and names that file.
option(KESTRILO_SPLIT_DEBUG_INFO "Install the shared object stripped, its debug info in lib/.debug" ON)
if(KESTRILO_SPLIT_DEBUG_INFO AND NOT CMAKE_OBJCOPY)
  message(STATUS "objcopy not found: the installed library keeps its debug info")
  set(KESTRILO_SPLIT_DEBUG_INFO OFF)
endif()
if(KESTRILO_SPLIT_DEBUG_INFO)
  target_compile_options(kestrilo_core PRIVATE $<$<CONFIG:Release,MinSizeRel>:-g>)
  target_compile_options(kestrilo PRIVATE $<$<CONFIG:Release,MinSizeRel>:-g>)
endif()

install(TARGETS kestrilo EXPORT kestrilo-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/kestrilo.h ${CMAKE_CURRENT_BINARY_DIR}/include/kestrilo_version.h include/kestrilo.cpy
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Both files are made from the library in the build tree, never from the
# installed one: an install over an earlier one (which left the installed
# library stripped and linked) makes the same two files again.
if(KESTRILO_SPLIT_DEBUG_INFO)
  install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    set(_built \"$<TARGET_FILE:kestrilo>\")
    set(_lib \"\${_dir}/$<TARGET_FILE_NAME:kestrilo>\")
    set(_debug \"\${_dir}/.debug/$<TARGET_FILE_NAME:kestrilo>.debug\")
    file(MAKE_DIRECTORY \"\${_dir}/.debug\")
    message(STATUS \"Splitting debug info: \${_debug}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${_built}\" \"\${_debug}\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug --add-gnu-debuglink=\${_debug} \"\${_built}\" \"\${_lib}\"
      COMMAND_ERROR_IS_FATAL ANY)
  ")
endif()

# pkg-config: the paths relative to the .pc file, so that any --prefix works.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KESTRILO_PC_TO_PREFIX /prefix/${_pc_dir} /prefix)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kestrilo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrilo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrilo.pc DESTINATION ${_pc_dir})

# find_package(kestrilo): the imported target kestrilo::kestrilo and
# kestrilo_COPYBOOK_DIR, the folder of kestrilo.cpy.
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrilo)
install(EXPORT kestrilo-targets NAMESPACE kestrilo:: DESTINATION ${_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kestrilo-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kestrilo-config.cmake
  INSTALL_DESTINATION ${_cmake_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestrilo-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrilo-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/kestrilo-config-version.cmake
  DESTINATION ${_cmake_dir})
