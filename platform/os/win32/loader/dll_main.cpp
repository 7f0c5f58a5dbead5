// The DLL's loader entry. Per-thread storage needs nothing here: it is
// released by its thread-local destructor when each thread ends. When the
// library is unloaded, the unload handler runs for the unloading thread (the
// entry sets it to the termination entry, as the run-time system would call
// it when it cancels the library), so that no file of that thread stays open.
//
// It joins the DLL itself rather than the core archive, so that the linker
// cannot prefer the run-time's default DllMain to this one. Thread
// notifications stay enabled (no DisableThreadLibraryCalls): the loader
// would then also skip the thread-detach callbacks through which the
// statically linked run-time runs the thread-local destructors.
#include <windows.h>

#include "platform/os/host_os.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_DETACH) {
    // Set at process exit (not at FreeLibrary): the other threads are gone.
    if (reserved != nullptr) kestrilo::os::note_process_ending();
    kestrilo::os::run_unload_handler();
  }
  return TRUE;
}
