/*
 * A stand-in ole32.dll that the Windows suite plants beside the host and in
 * its current directory: its CoCreateGuid hands out a fixed identifier, so a
 * library that loaded ole32.dll by a bare name would give itself away.
 */
/* Without the COM headers, which declare CoCreateGuid as an import. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <string.h>

HRESULT WINAPI CoCreateGuid(GUID *guid);

HRESULT WINAPI CoCreateGuid(GUID *guid) {
  memset(guid, 0xAB, sizeof *guid);
  return S_OK;
}
