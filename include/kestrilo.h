/*
 * KESTRILO: session-state library for COBOL-hosted business applications.
 *
 * A host calls KESTRILO32 by name, once per request, with the address of a
 * 25110-byte parameter record (layout below, and in kestrilo.cpy for COBOL
 * programs). Every outcome comes back in that record; the function result
 * carries nothing. What each return code means and what to check first:
 * docs/errors.md.
 *
 * Calling convention: the C convention (cdecl on 32-bit Windows), the
 * default of COBOL hosts for a call by name. Exported names are undecorated.
 */
#ifndef KESTRILO_H
#define KESTRILO_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* KESTRILO_VERSION_MAJOR, _MINOR, _PATCH and KESTRILO_VERSION_STRING ("1.2.3"),
 * written by the build beside this header. */
#include "kestrilo_version.h"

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

/* --- the parameter record -------------------------------------------------
 * Offsets from the start of the record. Numbers are 4-byte little-endian
 * values (kestrilo_get_u32, kestrilo_put_u32); text is fixed-width and
 * space-filled (kestrilo_put_text). */
#define KESTRILO_PARAM_FUNCTION_CODE_OFFSET 0
#define KESTRILO_PARAM_FUNCTION_CODE_LENGTH 30
#define KESTRILO_PARAM_SESSION_ID_OFFSET 30
#define KESTRILO_PARAM_SESSION_ID_LENGTH 36
#define KESTRILO_PARAM_RETURN_CODE_OFFSET 66
#define KESTRILO_PARAM_RETURN_CODE_LENGTH 4
#define KESTRILO_PARAM_DATA_AREA_OFFSET 70
#define KESTRILO_PARAM_DATA_AREA_LENGTH 25000
/* The first 20300 bytes of the data area are the link data (below); the
 * last 4700 come back as spaces whenever the library hands the area back. */
#define KESTRILO_PARAM_LINK_DATA_OFFSET 70
#define KESTRILO_PARAM_LINK_DATA_LENGTH 20300
#define KESTRILO_PARAM_DATA_AREA_TAIL_OFFSET 20370
#define KESTRILO_PARAM_DATA_AREA_TAIL_LENGTH 4700
#define KESTRILO_PARAM_FIRST_ADDRESS_OFFSET 25070
#define KESTRILO_PARAM_FIRST_ADDRESS_LENGTH 4
#define KESTRILO_PARAM_FIRST_HANDLE_OFFSET 25074
#define KESTRILO_PARAM_FIRST_HANDLE_LENGTH 4
#define KESTRILO_PARAM_SECOND_ADDRESS_OFFSET 25078
#define KESTRILO_PARAM_SECOND_ADDRESS_LENGTH 4
#define KESTRILO_PARAM_SECOND_HANDLE_OFFSET 25082
#define KESTRILO_PARAM_SECOND_HANDLE_LENGTH 4
#define KESTRILO_PARAM_ERROR_NUMBER_OFFSET 25086
#define KESTRILO_PARAM_ERROR_NUMBER_LENGTH 4
#define KESTRILO_PARAM_STATUS_TEXT_OFFSET 25090
#define KESTRILO_PARAM_STATUS_TEXT_LENGTH 20

/* --- the link data ----------------------------------------------------------
 * Offsets from the start of the link data, that is from
 * KESTRILO_PARAM_LINK_DATA_OFFSET in the record. These are the fields the
 * library reads or writes; every other byte of the link data belongs to the
 * application and is stored and handed back unchanged. */
#define KESTRILO_LINK_DATA_LENGTH 20300
#define KESTRILO_LINK_MESSAGE_OFFSET 10          /* status text or message */
#define KESTRILO_LINK_MESSAGE_LENGTH 1000
#define KESTRILO_LINK_NEW_SESSION_OFFSET 10      /* "L ": setvortandata creates the session */
#define KESTRILO_LINK_NEW_SESSION_LENGTH 2
#define KESTRILO_LINK_ALT_OWNER_OFFSET 4600      /* the owner when the owner type is '1' or '2' */
#define KESTRILO_LINK_ALT_OWNER_LENGTH 20
#define KESTRILO_LINK_OWNER_DIGIT_OFFSET 5388    /* one digit */
#define KESTRILO_LINK_OWNER_DIGIT_LENGTH 1
#define KESTRILO_LINK_OWNER_TYPE_OFFSET 5389     /* '1' or '2': alternative owner */
#define KESTRILO_LINK_OWNER_TYPE_LENGTH 1
#define KESTRILO_LINK_T_SESSION_OFFSET 7448      /* 'Y': class 'T' */
#define KESTRILO_LINK_T_SESSION_LENGTH 1
#define KESTRILO_LINK_ERROR_OFFSET 7487          /* 4-byte number, set by getlinkdata */
#define KESTRILO_LINK_ERROR_LENGTH 4
#define KESTRILO_LINK_BLOCKS_SAVED_OFFSET 7497   /* 'Y' once getkazstd stored block addresses */
#define KESTRILO_LINK_BLOCKS_SAVED_LENGTH 1
#define KESTRILO_LINK_KAZSTD_ADDRESS_OFFSET 7498 /* 4-byte address of the first block */
#define KESTRILO_LINK_KAZSTD_ADDRESS_LENGTH 4
#define KESTRILO_LINK_KAZSTD_LENGTH_OFFSET 7506  /* 4-byte length of the first block's data */
#define KESTRILO_LINK_KAZSTD_LENGTH_LENGTH 4
#define KESTRILO_LINK_TRACE_MARKER_OFFSET 7642   /* "brixol": getkazstd switches tracing on */
#define KESTRILO_LINK_TRACE_MARKER_LENGTH 6
#define KESTRILO_LINK_KAZST2_ADDRESS_OFFSET 7656 /* 4-byte address of the second block */
#define KESTRILO_LINK_KAZST2_ADDRESS_LENGTH 4
#define KESTRILO_LINK_B_INDICATOR_OFFSET 7699    /* 'B' with 'G' below: class 'G', kept by cancelsession */
#define KESTRILO_LINK_B_INDICATOR_LENGTH 1
#define KESTRILO_LINK_CLASS_OFFSET 7700          /* the session's class letter */
#define KESTRILO_LINK_CLASS_LENGTH 1
#define KESTRILO_LINK_OWNER_OFFSET 7701          /* the owner whose session rules apply */
#define KESTRILO_LINK_OWNER_LENGTH 20
#define KESTRILO_LINK_SESSION_LIMIT_OFFSET 7727  /* nine digits */
#define KESTRILO_LINK_SESSION_LIMIT_LENGTH 9
#define KESTRILO_LINK_IDLE_MINUTES_OFFSET 7736   /* six digits */
#define KESTRILO_LINK_IDLE_MINUTES_LENGTH 6
#define KESTRILO_LINK_CLASS_OVERRIDE_OFFSET 7742 /* "T  ": class 'T' */
#define KESTRILO_LINK_CLASS_OVERRIDE_LENGTH 3
#define KESTRILO_LINK_G_INDICATOR_OFFSET 7793    /* see the B indicator */
#define KESTRILO_LINK_G_INDICATOR_LENGTH 1
#define KESTRILO_LINK_REJECT_NEW_OFFSET 7794     /* 'Y': the exclusive rule refuses instead of ending */
#define KESTRILO_LINK_REJECT_NEW_LENGTH 1

/* The state blocks that setvortandata reads and getkazstd hands out. */
#define KESTRILO_BLOCK_LENGTH 25000

/* --- function codes (space-filled to 30 characters, any case) --------------- */
#define KESTRILO_FN_GETSESSIONID "getsessionid"
#define KESTRILO_FN_SETVORTANDATA "setvortandata"
#define KESTRILO_FN_GETKAZSTD "getkazstd"
#define KESTRILO_FN_GETLINKDATA "getlinkdata"
#define KESTRILO_FN_SETVORTANDATALAST "setvortandataLast"
#define KESTRILO_FN_CANCELSESSION "cancelsession"

/* --- return codes and error numbers (docs/errors.md) -------------------------
 * In the return code; getkazstd also puts its failures in the error number,
 * getlinkdata puts its own in the link data's LINK-ERROR instead. A
 * successful getsessionid or getkazstd leaves the return code as passed and
 * getlinkdata never sets it: clear it before each call. An unknown function
 * code leaves the whole record as it was (but for the lower-casing). */
enum kestrilo_return_code {
  KESTRILO_RC_OK = 0,
  KESTRILO_RC_REFUSED_OVER_LIMIT = 1,    /* new session refused: over the limit, nothing idle */
  KESTRILO_RC_REFUSED_STILL_OVER = 2,    /* new session refused: still over after ending the idle */
  KESTRILO_RC_REFUSED_EXCLUSIVE = 3,     /* new session refused: the owner's exclusive session exists */
  KESTRILO_RC_NO_SESSION_ID = 8001,      /* getsessionid could not make an id */
  KESTRILO_RC_NO_MEMORY = 8003,          /* a block could not be allocated */
  KESTRILO_RC_NO_WORK_CONFIG = 8009,     /* KAZWRK.INI cannot be opened */
  KESTRILO_RC_OPEN_FAILED = 8012,        /* the state file cannot be opened */
  KESTRILO_RC_BLOCK_REWRITE_FAILED = 8013,
  KESTRILO_RC_WRITE_FAILED = 8014,       /* a write failed, or no such session without "L " */
  KESTRILO_RC_READ_FAILED = 8015,        /* a read failed, or the session's record is missing */
  KESTRILO_RC_DELETE_FAILED = 8016,
  KESTRILO_RC_LINK_REWRITE_FAILED = 8019,
  KESTRILO_RC_BLOCK_NOT_READABLE = 8020  /* a block address in the link data cannot be read */
};

/* --- field helpers ------------------------------------------------------------ */

/* A 4-byte little-endian number at `offset` of `base`. */
static inline uint32_t kestrilo_get_u32(const void* base, size_t offset) {
  const unsigned char* p = (const unsigned char*)base + offset;
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void kestrilo_put_u32(void* base, size_t offset, uint32_t value) {
  unsigned char* p = (unsigned char*)base + offset;
  p[0] = (unsigned char)(value & 0xFFu);
  p[1] = (unsigned char)((value >> 8) & 0xFFu);
  p[2] = (unsigned char)((value >> 16) & 0xFFu);
  p[3] = (unsigned char)((value >> 24) & 0xFFu);
}

/* `text` into the `length`-character field at `offset`, space-filled (cut at
 * the field's end). */
static inline void kestrilo_put_text(void* base, size_t offset, size_t length, const char* text) {
  size_t n = strlen(text);
  if (n > length) n = length;
  memset((unsigned char*)base + offset, ' ', length);
  memcpy((unsigned char*)base + offset, text, n);
}

/* The memory that a 4-byte block address of the record or the link data
 * names, in this process. */
static inline void* kestrilo_block(uint32_t address) { return (void*)(uintptr_t)address; }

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
