/*
 * One session's road through KESTRILO32, from C, with only the installed
 * header: a new session id, the session created from two blocks, its blocks
 * handed back, changed and stored again, kept fresh, its link data read
 * back, the session cancelled and every block freed. Exits with 0 when every
 * answer was as expected.
 *
 * Build:  cc road.c $(pkg-config --cflags --libs kestrilo) \
 *            -Wl,-rpath,$(pkg-config --variable=libdir kestrilo)
 *   or with CMake: find_package(kestrilo) and kestrilo::kestrilo
 *   (examples/CMakeLists.txt).
 * Run it in a directory with a KAZWRK.INI naming the state directory
 * (KAZWRK=/path/to/state).
 */
#include <stdio.h>
#include <string.h>

#include "kestrilo.h"

static unsigned char record[KESTRILO_PARAMETER_RECORD_SIZE];
static int failures;

/* A field of the link data, inside the record's data area. */
#define LINK(field) (KESTRILO_PARAM_LINK_DATA_OFFSET + KESTRILO_LINK_##field##_OFFSET)

static void not_as_expected(const char *what) {
  ++failures;
  printf("NOT AS EXPECTED: %s\n", what);
}

/* One request. A successful getsessionid or getkazstd leaves the return code
 * as passed, so it is cleared before every call. */
static void call(const char *function_code) {
  kestrilo_put_text(record, KESTRILO_PARAM_FUNCTION_CODE_OFFSET, KESTRILO_PARAM_FUNCTION_CODE_LENGTH,
                    function_code);
  kestrilo_put_u32(record, KESTRILO_PARAM_RETURN_CODE_OFFSET, KESTRILO_RC_OK);
  KESTRILO32(record);
  int32_t rc = (int32_t)kestrilo_get_u32(record, KESTRILO_PARAM_RETURN_CODE_OFFSET);
  printf("%s: return code %d\n", function_code, (int)rc);
  if (rc != KESTRILO_RC_OK) {
    printf("  status text [%.20s]\n  link message [%.60s]\n", (const char *)record + KESTRILO_PARAM_STATUS_TEXT_OFFSET,
           (const char *)record + LINK(MESSAGE));
    not_as_expected(function_code);
  }
}

/* A 25000-byte block below 4 GiB, whose address fits the 4-byte fields. */
static uint32_t allocate(uint32_t *address) {
  const uint32_t size = KESTRILO_BLOCK_LENGTH;
  uint32_t handle = 0;
  if (KESTRILO_GLOBALALLOC(&size, &handle, address) != 0) not_as_expected("KESTRILO_GLOBALALLOC");
  return handle;
}

static void release(uint32_t handle) {
  if (KESTRILO_GLOBALFREE(&handle) != 0) not_as_expected("KESTRILO_GLOBALFREE");
}

/* The four block fields, which getkazstd fills: 0 before each call, so that
 * a handle found afterwards is a block of this call (errors.md). */
static void clear_block_fields(void) {
  kestrilo_put_u32(record, KESTRILO_PARAM_FIRST_ADDRESS_OFFSET, 0);
  kestrilo_put_u32(record, KESTRILO_PARAM_FIRST_HANDLE_OFFSET, 0);
  kestrilo_put_u32(record, KESTRILO_PARAM_SECOND_ADDRESS_OFFSET, 0);
  kestrilo_put_u32(record, KESTRILO_PARAM_SECOND_HANDLE_OFFSET, 0);
}

/* getkazstd; the two handles are the caller's to free. */
static void get_blocks(uint32_t handles[2]) {
  clear_block_fields();
  call(KESTRILO_FN_GETKAZSTD);
  handles[0] = kestrilo_get_u32(record, KESTRILO_PARAM_FIRST_HANDLE_OFFSET);
  handles[1] = kestrilo_get_u32(record, KESTRILO_PARAM_SECOND_HANDLE_OFFSET);
}

static void expect_first_block(const char *text) {
  const char *block = kestrilo_block(kestrilo_get_u32(record, KESTRILO_PARAM_FIRST_ADDRESS_OFFSET));
  if (block == NULL || strncmp(block, text, strlen(text)) != 0) not_as_expected(text);
}

int main(void) {
  char session_id[KESTRILO_PARAM_SESSION_ID_LENGTH];
  uint32_t own_handles[2], own_addresses[2], got[4];

  /* 1. A new session id. Spaces in the text fields; the binary fields set
   * as numbers (four spaces would read as 538976288). */
  memset(record, ' ', sizeof record);
  clear_block_fields();
  kestrilo_put_u32(record, KESTRILO_PARAM_ERROR_NUMBER_OFFSET, 0);
  call(KESTRILO_FN_GETSESSIONID);
  memcpy(session_id, record + KESTRILO_PARAM_SESSION_ID_OFFSET, sizeof session_id);
  printf("session id %.36s\n", session_id);

  /* 2. The session created: "L ", the fields the session rules read, and
   * two blocks of the host's own. */
  own_handles[0] = allocate(&own_addresses[0]);
  own_handles[1] = allocate(&own_addresses[1]);
  if (own_addresses[0] == 0 || own_addresses[1] == 0) return 1;
  strcpy(kestrilo_block(own_addresses[0]), "first block, version 1");
  strcpy(kestrilo_block(own_addresses[1]), "second block, version 1");

  memset(record + KESTRILO_PARAM_DATA_AREA_OFFSET, ' ', KESTRILO_PARAM_DATA_AREA_LENGTH);
  kestrilo_put_text(record, LINK(NEW_SESSION), KESTRILO_LINK_NEW_SESSION_LENGTH, "L ");
  kestrilo_put_text(record, LINK(CLASS), KESTRILO_LINK_CLASS_LENGTH, "A");
  kestrilo_put_text(record, LINK(OWNER), KESTRILO_LINK_OWNER_LENGTH, "EXAMPLE-OWNER");
  kestrilo_put_text(record, LINK(OWNER_DIGIT), KESTRILO_LINK_OWNER_DIGIT_LENGTH, "0");
  kestrilo_put_text(record, LINK(SESSION_LIMIT), KESTRILO_LINK_SESSION_LIMIT_LENGTH, "000000009");
  kestrilo_put_text(record, LINK(IDLE_MINUTES), KESTRILO_LINK_IDLE_MINUTES_LENGTH, "000060");
  kestrilo_put_u32(record, LINK(KAZSTD_ADDRESS), own_addresses[0]);
  kestrilo_put_u32(record, LINK(KAZSTD_LENGTH), KESTRILO_BLOCK_LENGTH);
  kestrilo_put_u32(record, LINK(KAZST2_ADDRESS), own_addresses[1]);
  memcpy(record + KESTRILO_PARAM_SESSION_ID_OFFSET, session_id, sizeof session_id);
  call(KESTRILO_FN_SETVORTANDATA);

  /* 3. The blocks handed back in new memory. */
  get_blocks(&got[0]);
  expect_first_block("first block, version 1");

  /* 4. Changed there and stored again from those addresses. */
  strcpy(kestrilo_block(kestrilo_get_u32(record, KESTRILO_PARAM_FIRST_ADDRESS_OFFSET)), "first block, version 2");
  kestrilo_put_u32(record, LINK(KAZSTD_ADDRESS), kestrilo_get_u32(record, KESTRILO_PARAM_FIRST_ADDRESS_OFFSET));
  kestrilo_put_u32(record, LINK(KAZST2_ADDRESS), kestrilo_get_u32(record, KESTRILO_PARAM_SECOND_ADDRESS_OFFSET));
  call(KESTRILO_FN_SETVORTANDATA);

  /* 5. Kept fresh. */
  call(KESTRILO_FN_SETVORTANDATALAST);

  /* 6. The link data read back: getlinkdata answers in LINK-ERROR, not in
   * the return code. */
  memset(record + KESTRILO_PARAM_DATA_AREA_OFFSET, ' ', KESTRILO_PARAM_DATA_AREA_LENGTH);
  call(KESTRILO_FN_GETLINKDATA);
  if (kestrilo_get_u32(record, LINK(ERROR)) != 0 || memcmp(record + LINK(OWNER), "EXAMPLE-OWNER ", 14) != 0)
    not_as_expected("getlinkdata: the stored link data");

  /* 7. The changed block comes back. */
  get_blocks(&got[2]);
  expect_first_block("first block, version 2");

  /* 8. Cancelled. */
  call(KESTRILO_FN_CANCELSESSION);

  /* 9. Every block freed: the host's two and getkazstd's four. */
  release(own_handles[0]);
  release(own_handles[1]);
  for (int i = 0; i < 4; ++i) release(got[i]);

  if (failures != 0) {
    printf("road ended with %d failures\n", failures);
    return 1;
  }
  printf("road complete\n");
  return 0;
}
