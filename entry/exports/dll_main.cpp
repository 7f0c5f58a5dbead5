// The DLL's loader entry. Per-thread storage needs nothing here: it is
// released by its thread-local destructor when each thread ends. When the
// library is unloaded, the termination entry runs for the unloading thread,
// as the run-time system would call it when it cancels the library, so that
// no file of that thread stays open.
#include <windows.h>

#include "entry/entry_point.h"

//
// Thread notifications stay enabled (no DisableThreadLibraryCalls): the
// loader would then also skip the thread-detach callbacks through which the
// statically linked run-time runs the thread-local destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_DETACH) kestrilo::run_termination();
  return TRUE;
}
