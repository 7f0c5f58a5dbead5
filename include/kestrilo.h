/*
 * KESTRILO: session-state library for COBOL-hosted business applications.
 *
 * A host calls KESTRILO32 by name, once per request, with the address of a
 * 25110-byte parameter record (layout in the README). Every outcome comes
 * back in that record; the function result carries nothing.
 *
 * Calling convention: the C convention (cdecl on 32-bit Windows), the
 * default of COBOL hosts for a call by name. Exported names are undecorated.
 */
#ifndef KESTRILO_H
#define KESTRILO_H

#include <stdint.h>

#if defined(_WIN32)
/* The library's own build exports (the module definition file names the
 * two exports); a host that links the import library imports. */
#if defined(KESTRILO_BUILDING_DLL)
#define KESTRILO_API __declspec(dllexport)
#else
#define KESTRILO_API __declspec(dllimport)
#endif
#define KESTRILO_CALL __cdecl
#else
#define KESTRILO_API __attribute__((visibility("default")))
#define KESTRILO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRILO_PARAMETER_RECORD_SIZE 25110

/* One request: parameter_record points to the caller's 25110-byte record. */
KESTRILO_API int32_t KESTRILO_CALL KESTRILO32(void* parameter_record);

/* The termination entry: closes whatever files of the calling thread are
 * still open. Called when the run-time cancels the library; also run when
 * the library is unloaded. */
KESTRILO_API int32_t KESTRILO_CALL KESTRILO32_TERMINATE(void);

/* For hosts that load the library at run time (LoadLibraryA and
 * GetProcAddress, or dlopen and dlsym) and call through a pointer. */
typedef int32_t(KESTRILO_CALL *KESTRILO32_FN)(void *parameter_record);
typedef int32_t(KESTRILO_CALL *KESTRILO32_TERMINATE_FN)(void);

#if !defined(_WIN32)
/* POSIX only. The parameter record carries block handles and addresses in
 * 4-byte fields, so the library's global memory lies below 4 GiB. A host
 * allocates its own blocks there (for setvortandata to read) and frees the
 * blocks that getkazstd handed it. All arguments by reference, so a COBOL
 * program can call them by name with 4-byte binary items.
 *
 * KESTRILO_GLOBALALLOC: size in bytes; returns 0 and sets handle and address,
 * or returns 8003 (handle and address 0) when no memory is available. The
 * block is zero-filled. */
KESTRILO_API int32_t KESTRILO_CALL KESTRILO_GLOBALALLOC(const uint32_t* size, uint32_t* handle,
                                                        uint32_t* address);
/* KESTRILO_GLOBALFREE: releases a block by its handle; 0, or 1 for a handle
 * that names no block. */
KESTRILO_API int32_t KESTRILO_CALL KESTRILO_GLOBALFREE(const uint32_t* handle);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KESTRILO_H */
