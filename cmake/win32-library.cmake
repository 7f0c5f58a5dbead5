# KESTRILO.DLL: the 32-bit Windows library.
#
# The module definition file names the two exports, so nothing else of the
# library or of the statically linked run-time is exported. Both entries are
# cdecl, whose names MinGW emits without decoration (a stdcall name would get
# an @N suffix, which --kill-at would strip). The compiler's run-time
# (libgcc, libstdc++, winpthreads) is linked in, so the DLL needs only the
# system's own DLLs. DllMain (platform/os/win32/loader/dll_main.cpp) joins the DLL
# itself rather than the core archive, so the linker cannot prefer the
# run-time's default DllMain to ours.
add_library(kestrilo SHARED
  entry/exports/exports.cpp
  platform/os/win32/loader/dll_main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/entry/exports/kestrilo.def)
set_target_properties(kestrilo PROPERTIES OUTPUT_NAME KESTRILO PREFIX "" SUFFIX ".DLL"
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/entry/exports/kestrilo.def)
target_link_options(kestrilo PRIVATE -static -static-libgcc -static-libstdc++
  -Wl,--kill-at -Wl,--exclude-all-symbols -Wl,--dynamicbase -Wl,--nxcompat)
target_compile_definitions(kestrilo PRIVATE KESTRILO_BUILDING_DLL=1)
