/*
 * A Win32 host of KESTRILO.DLL, written as an application program would
 * call it: the DLL is loaded by name with LoadLibraryA, KESTRILO32 is taken
 * with GetProcAddress and called with a 25110-byte parameter record, and the
 * state blocks live in Windows global memory. Every return code and every
 * block's content is checked; the program exits 0 only when all held.
 *
 * Run it in a directory with a KAZWRK.INI (the test script makes one).
 *
 * The same source builds on Linux for the modes keep and check only, against
 * the shared object named by KESTRILO_LIBRARY (blocks from its
 * KESTRILO_GLOBALALLOC), so that state files written on one system are read
 * back on the other.
 *
 *   road_host road            one session's whole road and the export table
 *   road_host threads N       N threads, each walking the road at once
 *   road_host processes N     two processes with N threads each, on one state
 *                             directory, and sessions read across processes
 *   road_host keep FILE N     stores N sessions, writes their ids to FILE
 *   road_host check FILE      reads and checks the sessions of FILE, then
 *                             cancels them
 *   road_host reaper          per-thread storage is released at thread end
 *   road_host unload          the library unloaded while threads that called
 *                             it still run, then those threads end
 *   road_host trace           runs "traced" as a debuggee and checks every
 *                             trace line it sends to the debug output
 *   road_host noini           a thread without KAZWRK.INI gets 8009
 *   road_host planted         ole32.dll comes from the system directory even
 *                             with another one beside the program
 *   road_host crash N         N processes killed in the middle of their roads;
 *                             every session they reported stored reads back
 */
#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* --- the parameter record ------------------------------------------------- */

#define PR_SIZE 25110
#define PR_FUNCTION 0
#define PR_SESSION 30
#define PR_RETURN_CODE 66
#define PR_DATA 70
#define PR_DATA_LENGTH 25000
#define PR_FIRST_ADDRESS 25070
#define PR_FIRST_HANDLE 25074
#define PR_SECOND_ADDRESS 25078
#define PR_SECOND_HANDLE 25082
#define PR_ERROR 25086
#define PR_STATUS 25090

#define LINK_LENGTH 20300
#define BLOCK_LENGTH 25000

/* Fields of the link data (offsets within it). */
#define LK_MESSAGE 10
#define LK_MESSAGE_LENGTH 1000
#define LK_OWNER_DIGIT 5388
#define LK_OWNER_TYPE 5389
#define LK_ERROR 7487
#define LK_KAZSTD_ADDRESS 7498
#define LK_KAZSTD_LENGTH 7506
#define LK_TRACE_MARKER 7642
#define LK_KAZST2_ADDRESS 7656
#define LK_CLASS 7700
#define LK_OWNER 7701
#define LK_SESSION_LIMIT 7727
#define LK_IDLE_MINUTES 7736
/* A stretch of the link data that belongs to the host alone. */
#define LK_HOST_AREA 12000
#define LK_HOST_AREA_LENGTH 256

#if defined(_WIN32)
typedef int32_t(__cdecl *Kestrilo32Fn)(void *parameter_record);
typedef int32_t(__cdecl *TerminateFn)(void);
#else
typedef int32_t (*Kestrilo32Fn)(void *parameter_record);
typedef int32_t (*TerminateFn)(void);
typedef int32_t (*GlobalAllocFn)(const uint32_t *size, uint32_t *handle, uint32_t *address);
typedef int32_t (*GlobalFreeFn)(const uint32_t *handle);
static GlobalAllocFn kestrilo_globalalloc;
static GlobalFreeFn kestrilo_globalfree;
#endif

static Kestrilo32Fn kestrilo32;
static TerminateFn kestrilo32_terminate;

/* --- reporting -------------------------------------------------------------- */

#if defined(_WIN32)
static HMODULE library;
static volatile LONG failures;
static CRITICAL_SECTION print_lock;
static unsigned long this_thread(void) { return (unsigned long)GetCurrentThreadId(); }
static unsigned long this_process(void) { return (unsigned long)GetCurrentProcessId(); }
static void count_failure(void) { InterlockedIncrement(&failures); }
static void lock_output(void) { EnterCriticalSection(&print_lock); }
static void unlock_output(void) { LeaveCriticalSection(&print_lock); }
#else
/* On Linux the host runs on one thread. */
static void *library;
static volatile long failures;
static unsigned long this_thread(void) { return 0; }
static unsigned long this_process(void) { return (unsigned long)getpid(); }
static void count_failure(void) { ++failures; }
static void lock_output(void) {}
static void unlock_output(void) {}
#endif

static void fail_at(int line, const char *format, ...) {
  va_list args;
  count_failure();
  lock_output();
  fprintf(stderr, "road_host.c:%d: FAILED (thread %lu): ", line, this_thread());
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(stderr);
  unlock_output();
}

#define CHECK(cond, ...)              \
  do {                                \
    if (!(cond)) {                    \
      fail_at(__LINE__, __VA_ARGS__); \
      return 0;                       \
    }                                 \
  } while (0)

/* --- record helpers -------------------------------------------------------- */

static uint32_t get_le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

static void put_text(unsigned char *p, size_t length, const char *text) {
  size_t n = strlen(text);
  if (n > length) n = length;
  memcpy(p, text, n);
  memset(p + n, ' ', length - n);
}

static int all_spaces(const unsigned char *p, size_t length) {
  size_t i;
  for (i = 0; i < length; ++i)
    if (p[i] != ' ') return 0;
  return 1;
}

static void call_function(unsigned char *pr, const char *code) {
  put_text(pr + PR_FUNCTION, 30, code);
  kestrilo32(pr);
}

static int32_t return_code(const unsigned char *pr) { return (int32_t)get_le32(pr + PR_RETURN_CODE); }

static void set_return_code(unsigned char *pr, int32_t v) { put_le32(pr + PR_RETURN_CODE, (uint32_t)v); }

/* The content of a state block: a function of the session, the block and a
 * version, so that any process can tell whether a block is the one stored. */
static unsigned char block_byte(const unsigned char *session, int block, int version, size_t i) {
  uint32_t h = 2166136261u;
  size_t k;
  for (k = 0; k < 32; ++k) h = (h ^ session[k]) * 16777619u;
  h ^= (uint32_t)block * 0x9E3779B9u ^ (uint32_t)version * 0x85EBCA6Bu;
  return (unsigned char)(h + (uint32_t)i * 31u + (uint32_t)(i >> 8));
}

static void fill_block(unsigned char *p, const unsigned char *session, int block, int version) {
  size_t i;
  for (i = 0; i < BLOCK_LENGTH; ++i) p[i] = block_byte(session, block, version, i);
}

/* Index of the first differing byte, or -1 when the block is the one expected. */
static long block_mismatch(const unsigned char *p, const unsigned char *session, int block, int version) {
  size_t i;
  for (i = 0; i < BLOCK_LENGTH; ++i)
    if (p[i] != block_byte(session, block, version, i)) return (long)i;
  return -1;
}

static int is_session_id(const unsigned char *id) {
  int i;
  for (i = 0; i < 32; ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F'))) return 0;
  return all_spaces(id + 32, 4);
}

/* A block of global memory the host owns: moveable, locked once. */
struct block {
  uint32_t handle;
  unsigned char *address;
};

#if defined(_WIN32)
static HGLOBAL win_handle(uint32_t handle) { return (HGLOBAL)(uintptr_t)handle; }

static int alloc_block(struct block *b) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, BLOCK_LENGTH);
  b->handle = (uint32_t)(uintptr_t)h;
  b->address = h ? (unsigned char *)GlobalLock(h) : NULL;
  return b->address != NULL;
}

/* Releases a block as a Windows host does: one unlock for the one lock,
 * which leaves the lock count at zero, then the free. */
static int release_block(uint32_t handle, int line) {
  SetLastError(ERROR_SUCCESS);
  if (GlobalUnlock(win_handle(handle)) || GetLastError() != NO_ERROR) {
    fail_at(line, "GlobalUnlock of %08lx left the block locked (error %lu)", (unsigned long)handle,
            (unsigned long)GetLastError());
    return 0;
  }
  if (GlobalFree(win_handle(handle)) != NULL) {
    fail_at(line, "GlobalFree of %08lx failed (error %lu)", (unsigned long)handle, (unsigned long)GetLastError());
    return 0;
  }
  return 1;
}

/* A block that getkazstd handed over is real global memory: its handle
 * names it, it is large enough and locked exactly once. */
static int check_handed_block(const struct block *b) {
  CHECK(GlobalHandle(b->address) == win_handle(b->handle), "address %p does not belong to handle %08lx",
        (void *)b->address, (unsigned long)b->handle);
  CHECK(GlobalSize(win_handle(b->handle)) >= BLOCK_LENGTH, "block too small");
  CHECK((GlobalFlags(win_handle(b->handle)) & GMEM_LOCKCOUNT) == 1, "block not locked exactly once");
  return 1;
}
#else
static int alloc_block(struct block *b) {
  uint32_t size = BLOCK_LENGTH, address = 0;
  if (kestrilo_globalalloc(&size, &b->handle, &address) != 0) return 0;
  b->address = (unsigned char *)(uintptr_t)address;
  return b->address != NULL;
}

static int release_block(uint32_t handle, int line) {
  if (kestrilo_globalfree(&handle) != 0) {
    fail_at(line, "KESTRILO_GLOBALFREE of %lu failed", (unsigned long)handle);
    return 0;
  }
  return 1;
}

static int check_handed_block(const struct block *b) { return b->handle != 0; }
#endif

/* --- one session's road ------------------------------------------------------ */

struct walker {
  int number;            /* for the owner name */
  int keep;              /* leave the session stored (no cancel) */
  unsigned char session[36];
  unsigned char link[LINK_LENGTH];
  unsigned char *pr;     /* the parameter record */
};

static void prepare_link_data(struct walker *w) {
  char owner[32];
  size_t i;
  memset(w->link, ' ', LINK_LENGTH);
  put_text(w->link + LK_MESSAGE, 2, "L ");
  w->link[LK_CLASS] = 'A';
  snprintf(owner, sizeof owner, "W%lu-%d", this_process(), w->number);
  put_text(w->link + LK_OWNER, 20, owner);
  w->link[LK_OWNER_TYPE] = ' ';
  w->link[LK_OWNER_DIGIT] = '0';
  memcpy(w->link + LK_SESSION_LIMIT, "000000005", 9);
  memcpy(w->link + LK_IDLE_MINUTES, "000060", 6);
  put_le32(w->link + LK_KAZSTD_LENGTH, BLOCK_LENGTH);
  for (i = 0; i < LK_HOST_AREA_LENGTH; ++i) w->link[LK_HOST_AREA + i] = (unsigned char)(i ^ (unsigned)w->number);
}

/* getsessionid, in capitals: a new id, the return code left alone. */
static int step_new_session(struct walker *w) {
  unsigned char *pr = w->pr;
  memset(pr, ' ', PR_SIZE);
  set_return_code(pr, 4711);
  call_function(pr, "GETSESSIONID");
  CHECK(memcmp(pr + PR_FUNCTION, "getsessionid                  ", 30) == 0, "function code not lower-cased");
  CHECK(return_code(pr) == 4711, "getsessionid changed the return code to %ld", (long)return_code(pr));
  CHECK(is_session_id(pr + PR_SESSION), "not a session id: %.36s", pr + PR_SESSION);
  memcpy(w->session, pr + PR_SESSION, 36);
  return 1;
}

/* setvortandata with "L ": the session is created from blocks of our own. */
static int step_create(struct walker *w) {
  unsigned char *pr = w->pr;
  struct block b1, b2;
  CHECK(alloc_block(&b1) && alloc_block(&b2), "GlobalAlloc failed");
  fill_block(b1.address, w->session, 1, 0);
  fill_block(b2.address, w->session, 2, 0);
  prepare_link_data(w);
  put_le32(w->link + LK_KAZSTD_ADDRESS, (uint32_t)(uintptr_t)b1.address);
  put_le32(w->link + LK_KAZST2_ADDRESS, (uint32_t)(uintptr_t)b2.address);

  memset(pr, 'x', PR_SIZE);
  memcpy(pr + PR_SESSION, w->session, 36);
  memcpy(pr + PR_DATA, w->link, LINK_LENGTH);
  set_return_code(pr, -1);
  call_function(pr, "setvortandata");
  CHECK(return_code(pr) == 0, "setvortandata (new session) returned %ld, status %.20s", (long)return_code(pr),
        pr + PR_STATUS);
  CHECK(all_spaces(pr + PR_DATA + LK_MESSAGE, 2), "the new-session request was not cleared");
  CHECK(all_spaces(pr + PR_DATA + LINK_LENGTH, PR_DATA_LENGTH - LINK_LENGTH), "data area tail not spaces");
  CHECK(memcmp(pr + PR_DATA + LK_HOST_AREA, w->link + LK_HOST_AREA, LK_HOST_AREA_LENGTH) == 0,
        "the host's link data came back changed");
  /* The library copied the blocks: ours can go. */
  if (!release_block(b1.handle, __LINE__) || !release_block(b2.handle, __LINE__)) return 0;
  memcpy(w->link, pr + PR_DATA, LINK_LENGTH);
  return 1;
}

/* getkazstd: two new blocks of global memory holding the stored data. */
static int step_get_blocks(struct walker *w, int version, struct block *b1, struct block *b2) {
  unsigned char *pr = w->pr;
  long bad;
  memset(pr, ' ', PR_SIZE);
  memcpy(pr + PR_SESSION, w->session, 36);
  set_return_code(pr, 0);
  put_le32(pr + PR_ERROR, 0);
  call_function(pr, "getkazstd");
  CHECK(return_code(pr) == 0, "getkazstd returned %ld, status %.20s", (long)return_code(pr), pr + PR_STATUS);
  CHECK(get_le32(pr + PR_ERROR) == 0, "getkazstd set error number %lu", (unsigned long)get_le32(pr + PR_ERROR));
  b1->address = (unsigned char *)(uintptr_t)get_le32(pr + PR_FIRST_ADDRESS);
  b1->handle = get_le32(pr + PR_FIRST_HANDLE);
  b2->address = (unsigned char *)(uintptr_t)get_le32(pr + PR_SECOND_ADDRESS);
  b2->handle = get_le32(pr + PR_SECOND_HANDLE);
  CHECK(b1->address && b1->handle && b2->address && b2->handle, "getkazstd gave a zero handle or address");
  if (!check_handed_block(b1) || !check_handed_block(b2)) return 0;
  bad = block_mismatch(b1->address, w->session, 1, version);
  CHECK(bad < 0, "KAZSTD block differs at byte %ld (version %d)", bad, version);
  bad = block_mismatch(b2->address, w->session, 2, version);
  CHECK(bad < 0, "KAZST2 block differs at byte %ld (version %d)", bad, version);
  return 1;
}

/* The host changes the blocks in place and stores them again by address. */
static int step_store_changes(struct walker *w, struct block *b1, struct block *b2) {
  unsigned char *pr = w->pr;
  fill_block(b1->address, w->session, 1, 1);
  fill_block(b2->address, w->session, 2, 1);
  put_le32(w->link + LK_KAZSTD_ADDRESS, (uint32_t)(uintptr_t)b1->address);
  put_le32(w->link + LK_KAZST2_ADDRESS, (uint32_t)(uintptr_t)b2->address);
  memset(w->link + LK_MESSAGE, ' ', LK_MESSAGE_LENGTH);

  memset(pr, ' ', PR_SIZE);
  memcpy(pr + PR_SESSION, w->session, 36);
  memcpy(pr + PR_DATA, w->link, LINK_LENGTH);
  put_text(pr + PR_STATUS, 20, "status before");
  set_return_code(pr, -1);
  call_function(pr, "setvortandata");
  CHECK(return_code(pr) == 0, "setvortandata (rewrite) returned %ld, status %.20s", (long)return_code(pr),
        pr + PR_STATUS);
  CHECK(memcmp(pr + PR_STATUS, "status before       ", 20) == 0, "a rewrite of all records changed the status text");
  return 1;
}

static int step_keep_fresh(struct walker *w) {
  unsigned char *pr = w->pr;
  memset(pr, ' ', PR_SIZE);
  memcpy(pr + PR_SESSION, w->session, 36);
  set_return_code(pr, -1);
  call_function(pr, "SetVortanDataLAST");
  CHECK(return_code(pr) == 0, "setvortandataLast returned %ld", (long)return_code(pr));
  return 1;
}

static int step_link_data(struct walker *w) {
  unsigned char *pr = w->pr;
  unsigned char *link = pr + PR_DATA;
  memset(pr, 'x', PR_SIZE);
  call_function(pr, "getlinkdata");
  CHECK(get_le32(link + LK_ERROR) == 0, "getlinkdata: link error %lu", (unsigned long)get_le32(link + LK_ERROR));
  CHECK(all_spaces(link + LK_MESSAGE, LK_MESSAGE_LENGTH), "getlinkdata: message not cleared");
  CHECK(get_le32(link + LK_KAZSTD_ADDRESS) == 0 && get_le32(link + LK_KAZST2_ADDRESS) == 0,
        "getlinkdata: block addresses not cleared");
  CHECK(memcmp(link + LK_OWNER, w->link + LK_OWNER, 20) == 0, "getlinkdata: another session's link data");
  CHECK(memcmp(link + LK_HOST_AREA, w->link + LK_HOST_AREA, LK_HOST_AREA_LENGTH) == 0,
        "getlinkdata: the host's link data changed");
  CHECK(all_spaces(pr + PR_DATA + LINK_LENGTH, PR_DATA_LENGTH - LINK_LENGTH), "getlinkdata: data area tail");
  return 1;
}

static int step_cancel(struct walker *w) {
  unsigned char *pr = w->pr;
  memset(pr, ' ', PR_SIZE);
  memcpy(pr + PR_SESSION, w->session, 36);
  set_return_code(pr, -1);
  call_function(pr, "cancelsession");
  CHECK(return_code(pr) == 0, "cancelsession returned %ld", (long)return_code(pr));
  /* Gone: getkazstd finds no KAZSTD record. */
  memset(pr, ' ', PR_SIZE);
  memcpy(pr + PR_SESSION, w->session, 36);
  set_return_code(pr, 0);
  call_function(pr, "getkazstd");
  CHECK(return_code(pr) == 8015, "getkazstd after cancel returned %ld", (long)return_code(pr));
  CHECK(get_le32(pr + PR_FIRST_ADDRESS) == 0, "getkazstd after cancel gave a block");
  return 1;
}

static int walk_road(struct walker *w) {
  struct block b1, b2, c1, c2;
  if (!step_new_session(w) || !step_create(w)) return 0;
  if (!step_get_blocks(w, 0, &b1, &b2) || !step_store_changes(w, &b1, &b2)) return 0;
  if (!step_keep_fresh(w)) return 0;
  /* A second getkazstd in the same process: new blocks; the first stay ours. */
  if (!step_get_blocks(w, 1, &c1, &c2)) return 0;
  CHECK(c1.handle != b1.handle && c2.handle != b2.handle, "a second getkazstd reused the blocks");
  if (!release_block(b1.handle, __LINE__) || !release_block(b2.handle, __LINE__)) return 0;
  if (!release_block(c1.handle, __LINE__) || !release_block(c2.handle, __LINE__)) return 0;
  if (!step_link_data(w)) return 0;
  if (w->keep) return 1;
  return step_cancel(w);
}

static int walk_new_road(int number, int keep, unsigned char session_out[36]) {
  struct walker *w = (struct walker *)calloc(1, sizeof *w);
  int ok;
  if (w == NULL) return 0;
  w->pr = (unsigned char *)malloc(PR_SIZE);
  w->number = number;
  w->keep = keep;
  ok = w->pr != NULL && walk_road(w);
  if (ok && session_out != NULL) memcpy(session_out, w->session, 36);
  free(w->pr);
  free(w);
  return ok;
}

/* --- loading ----------------------------------------------------------------- */

#if defined(_WIN32)
static int load_library(void) {
  library = LoadLibraryA("KESTRILO.DLL");
  CHECK(library != NULL, "LoadLibraryA(KESTRILO.DLL) failed: %lu", (unsigned long)GetLastError());
  kestrilo32 = (Kestrilo32Fn)(void (*)(void))GetProcAddress(library, "KESTRILO32");
  kestrilo32_terminate = (TerminateFn)(void (*)(void))GetProcAddress(library, "KESTRILO32_TERMINATE");
  CHECK(kestrilo32 != NULL && kestrilo32_terminate != NULL, "entry points not exported by name");
  /* Undecorated: no stdcall or leading-underscore forms. */
  CHECK(GetProcAddress(library, "KESTRILO32@4") == NULL && GetProcAddress(library, "_KESTRILO32") == NULL,
        "decorated names exported");
  return 1;
}
#else
static int load_library(void) {
  const char *path = getenv("KESTRILO_LIBRARY");
  library = dlopen(path != NULL ? path : "libkestrilo.so", RTLD_NOW);
  CHECK(library != NULL, "dlopen failed: %s", dlerror());
  *(void **)&kestrilo32 = dlsym(library, "KESTRILO32");
  *(void **)&kestrilo32_terminate = dlsym(library, "KESTRILO32_TERMINATE");
  *(void **)&kestrilo_globalalloc = dlsym(library, "KESTRILO_GLOBALALLOC");
  *(void **)&kestrilo_globalfree = dlsym(library, "KESTRILO_GLOBALFREE");
  CHECK(kestrilo32 && kestrilo32_terminate && kestrilo_globalalloc && kestrilo_globalfree, "entry points missing");
  return 1;
}
#endif

/* --- modes ---------------------------------------------------------------------- */


#if defined(_WIN32)
/* The DLL exports exactly its two entries: read from its export directory. */
static int check_export_table(void) {
  const unsigned char *base = (const unsigned char *)library;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS32 *nt = (const IMAGE_NT_HEADERS32 *)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const IMAGE_EXPORT_DIRECTORY *exports = (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
  const DWORD *names = (const DWORD *)(base + exports->AddressOfNames);
  CHECK(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_I386, "not a 32-bit x86 DLL");
  CHECK(exports->NumberOfNames == 2 && exports->NumberOfFunctions == 2, "%lu names exported, 2 expected",
        (unsigned long)exports->NumberOfNames);
  CHECK(strcmp((const char *)(base + names[0]), "KESTRILO32") == 0 &&
            strcmp((const char *)(base + names[1]), "KESTRILO32_TERMINATE") == 0,
        "exported names are %s and %s", (const char *)(base + names[0]), (const char *)(base + names[1]));
  return 1;
}

struct thread_job {
  int number;
  int ok;
};

static DWORD WINAPI road_thread(LPVOID arg) {
  struct thread_job *job = (struct thread_job *)arg;
  job->ok = walk_new_road(job->number, 0, NULL);
  return 0;
}

static int run_threads(int count, int first_number) {
  HANDLE threads[64];
  struct thread_job jobs[64];
  int i, ok = 1;
  CHECK(count > 0 && count <= 64, "thread count %d out of range", count);
  for (i = 0; i < count; ++i) {
    jobs[i].number = first_number + i;
    jobs[i].ok = 0;
    threads[i] = CreateThread(NULL, 0, road_thread, &jobs[i], 0, NULL);
    CHECK(threads[i] != NULL, "CreateThread failed");
  }
  WaitForMultipleObjects((DWORD)count, threads, TRUE, INFINITE);
  for (i = 0; i < count; ++i) {
    CloseHandle(threads[i]);
    ok = ok && jobs[i].ok;
  }
  return ok;
}

/* Threads that walk roads without end, until the process ends under them:
 * the system stops them wherever they are (some in the middle of a
 * request, holding the pair's locks) before the library's detach, which
 * must then end the opens kept between requests without waiting for those
 * locks. The process must end, and the next user recovers the pair. */
static DWORD WINAPI endless_roads(LPVOID arg) {
  int number = *(int *)arg;
  for (;;)
    if (!walk_new_road(number, 0, NULL)) return 1;
}

static int mode_exit_busy(int count) {
  HANDLE threads[64];
  int numbers[64];
  int i;
  CHECK(count > 0 && count <= 64, "thread count %d out of range", count);
  /* One road first, so that opens are kept when the others start. */
  if (!walk_new_road(500, 0, NULL)) return 0;
  for (i = 0; i < count; ++i) {
    numbers[i] = 600 + i;
    threads[i] = CreateThread(NULL, 0, endless_roads, &numbers[i], 0, NULL);
    CHECK(threads[i] != NULL, "CreateThread failed");
  }
  Sleep(500);
  return 1; /* main returns: the process ends with the threads running */
}

static int mode_road(void) {
  int ok = check_export_table() && walk_new_road(0, 0, NULL);
  /* The run-time system calls the termination entry when it cancels the
   * library; with no file open it has nothing to close. */
  CHECK(kestrilo32_terminate != NULL, "no termination entry");
  kestrilo32_terminate();
  return ok;
}

#endif /* _WIN32 */

static int write_sessions(const char *path, int count) {
  FILE *f = fopen(path, "wb");
  int i;
  CHECK(f != NULL, "cannot write %s", path);
  for (i = 0; i < count; ++i) {
    unsigned char session[36];
    if (!walk_new_road(1000 + i, 1, session)) {
      fclose(f);
      return 0;
    }
    fprintf(f, "%.32s\n", session);
  }
  fclose(f);
  return 1;
}

/* Sessions stored by another process (or on another system): the blocks
 * hold the changed (version 1) contents; read them, then cancel them. */
static int check_sessions(const char *path) {
  FILE *f = fopen(path, "rb");
  char line[64];
  int count = 0;
  CHECK(f != NULL, "cannot read %s", path);
  while (fgets(line, sizeof line, f) != NULL) {
    struct walker w;
    struct block b1, b2;
    unsigned char pr[PR_SIZE];
    if (strlen(line) < 32) continue;
    memset(&w, 0, sizeof w);
    w.pr = pr;
    memcpy(w.session, line, 32);
    memset(w.session + 32, ' ', 4);
    if (!step_get_blocks(&w, 1, &b1, &b2)) break;
    if (!release_block(b1.handle, __LINE__) || !release_block(b2.handle, __LINE__)) break;
    if (!step_cancel(&w)) break;
    ++count;
  }
  fclose(f);
  CHECK(failures == 0 && count > 0, "%d sessions checked", count);
  return 1;
}

#if defined(_WIN32)
/* Starts this program again with the given arguments; returns the process. */
static HANDLE spawn_self(const char *arguments, DWORD flags) {
  char exe[MAX_PATH], command[2 * MAX_PATH];
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  GetModuleFileNameA(NULL, exe, MAX_PATH);
  snprintf(command, sizeof command, "\"%s\" %s", exe, arguments);
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessA(exe, command, NULL, NULL, FALSE, flags, NULL, NULL, &si, &pi)) return NULL;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

static int wait_exit_code(HANDLE process, const char *what) {
  DWORD code = 1;
  WaitForSingleObject(process, INFINITE);
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  CHECK(code == 0, "%s exited with %lu", what, (unsigned long)code);
  return 1;
}

/* Two processes at once on one state directory, each with several threads
 * walking whole roads; each also stores sessions that the other reads. */
static int mode_processes(int threads) {
  char args[2][128];
  HANDLE children[2];
  int i, ok = 1;
  DeleteFileA("sessions-a.txt");
  DeleteFileA("sessions-b.txt");
  snprintf(args[0], sizeof args[0], "worker %d sessions-a.txt", threads);
  snprintf(args[1], sizeof args[1], "worker %d sessions-b.txt", threads);
  for (i = 0; i < 2; ++i) {
    children[i] = spawn_self(args[i], 0);
    CHECK(children[i] != NULL, "CreateProcess failed: %lu", (unsigned long)GetLastError());
  }
  for (i = 0; i < 2; ++i) ok = wait_exit_code(children[i], args[i]) && ok;
  if (!ok) return 0;
  /* Sessions of each process read (and cancelled) by another one. */
  children[0] = spawn_self("check sessions-b.txt", 0);
  CHECK(children[0] != NULL, "CreateProcess failed");
  ok = wait_exit_code(children[0], "check sessions-b.txt");
  return ok && check_sessions("sessions-a.txt");
}

static int mode_worker(int threads, const char *path) {
  return run_threads(threads, 100) && write_sessions(path, 3);
}

/* Per-thread storage goes with its thread: many short-lived threads that
 * each made a call do not make the process grow. */
static DWORD WINAPI one_call_thread(LPVOID arg) {
  unsigned char *pr = (unsigned char *)malloc(PR_SIZE);
  (void)arg;
  if (pr == NULL) return 1;
  memset(pr, ' ', PR_SIZE);
  call_function(pr, "getsessionid");
  free(pr);
  return 0;
}

static SIZE_T private_bytes(void) {
  PROCESS_MEMORY_COUNTERS counters;
  memset(&counters, 0, sizeof counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}

static int run_short_threads(int count) {
  int i;
  for (i = 0; i < count; ++i) {
    HANDLE t = CreateThread(NULL, 0, one_call_thread, NULL, 0, NULL);
    CHECK(t != NULL, "CreateThread failed");
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  return 1;
}

static int mode_reaper(void) {
  /* One thread's storage is larger than 45000 bytes (a record area and the
   * link-data copy alone); 400 threads that leaked it would add 18 MB. */
  const int count = 400;
  SIZE_T before, after;
  if (!run_short_threads(50)) return 0;
  before = private_bytes();
  if (!run_short_threads(count)) return 0;
  after = private_bytes();
  CHECK(before != 0, "no memory counters");
  CHECK(after < before + (SIZE_T)count * 45000 / 8, "process grew from %lu to %lu bytes over %d threads",
        (unsigned long)before, (unsigned long)after, count);
  return 1;
}

/* Unloading with threads alive that called the library, then letting them
 * end: nothing of the library may run once it is gone. */
static HANDLE release_event, called_semaphore;

static DWORD WINAPI parked_thread(LPVOID arg) {
  (void)arg;
  one_call_thread(NULL);
  ReleaseSemaphore(called_semaphore, 1, NULL);
  WaitForSingleObject(release_event, INFINITE);
  return 0;
}

static int mode_unload(void) {
  HANDLE threads[4];
  int i;
  release_event = CreateEventA(NULL, TRUE, FALSE, NULL);
  called_semaphore = CreateSemaphoreA(NULL, 0, 4, NULL);
  CHECK(release_event != NULL && called_semaphore != NULL, "no event");
  for (i = 0; i < 4; ++i) {
    threads[i] = CreateThread(NULL, 0, parked_thread, NULL, 0, NULL);
    CHECK(threads[i] != NULL, "CreateThread failed");
  }
  /* Every thread has made its call and holds its storage. */
  for (i = 0; i < 4; ++i) WaitForSingleObject(called_semaphore, INFINITE);
  /* The library goes at once: nothing of it stays registered to run when
   * those threads end (they end below, and the process lives on). */
  CHECK(FreeLibrary(library), "FreeLibrary failed");
  CHECK(GetModuleHandleA("KESTRILO.DLL") == NULL, "still loaded after FreeLibrary");
  SetEvent(release_event);
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (i = 0; i < 4; ++i) CloseHandle(threads[i]);
  CloseHandle(release_event);
  CloseHandle(called_semaphore);
  /* Loaded again, it works as before. */
  return load_library() && walk_new_road(7, 0, NULL);
}

/* Killed at any moment: a child walks roads and acknowledges each stored
 * session (its id appended to FILE, then a count on a semaphore); the parent
 * kills it with TerminateProcess shortly after some acknowledgement, so the
 * kill lands somewhere inside the next road. Every acknowledged session must
 * afterwards read back whole, and the pair must open for the next child. */
static int mode_crash_child(const char *path, const char *semaphore_name) {
  HANDLE acks = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, semaphore_name);
  int i;
  CHECK(acks != NULL, "no semaphore %s", semaphore_name);
  for (i = 0;; ++i) {
    unsigned char session[36];
    FILE *f;
    if (!walk_new_road(2000 + i, 1, session)) return 0;
    f = fopen(path, "ab");
    CHECK(f != NULL, "cannot append to %s", path);
    fprintf(f, "%.32s\n", session);
    fclose(f);
    ReleaseSemaphore(acks, 1, NULL);
  }
}

static int mode_crash(int kills) {
  char name[64], args[160];
  HANDLE acks;
  int k;
  uint32_t seed = (uint32_t)GetCurrentProcessId() * 2654435761u;
  snprintf(name, sizeof name, "Local\\kestrilo-crash-%lu", this_process());
  acks = CreateSemaphoreA(NULL, 0, 1 << 20, name);
  CHECK(acks != NULL, "CreateSemaphore failed");
  DeleteFileA("crash-sessions.txt");
  snprintf(args, sizeof args, "crashchild crash-sessions.txt %s", name);
  for (k = 0; k < kills; ++k) {
    HANDLE child = spawn_self(args, 0);
    DWORD code = 0;
    volatile uint32_t spin;
    uint32_t n, wait_for;
    CHECK(child != NULL, "CreateProcess failed");
    seed = seed * 1664525u + 1013904223u;
    wait_for = 1 + (seed >> 28) % 3;
    for (n = 0; n < wait_for; ++n) {
      HANDLE both[2];
      both[0] = acks;
      both[1] = child;
      CHECK(WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0, "the child ended by itself");
    }
    /* A varying stretch into the next road. */
    seed = seed * 1664525u + 1013904223u;
    for (spin = 0; spin < (seed >> 8); spin = spin + 1) {
    }
    TerminateProcess(child, 99);
    WaitForSingleObject(child, INFINITE);
    GetExitCodeProcess(child, &code);
    CloseHandle(child);
    CHECK(code == 99, "the child exited with %lu before it was killed", (unsigned long)code);
  }
  CloseHandle(acks);
  return check_sessions("crash-sessions.txt");
}

/* Run beside a planted ole32.dll (in the program's and the current
 * directory): the library still takes CoCreateGuid from the system's. */
static int mode_planted(void) {
  unsigned char pr[PR_SIZE];
  char loaded[MAX_PATH], system[MAX_PATH];
  HMODULE ole32;
  UINT n;
  memset(pr, ' ', PR_SIZE);
  call_function(pr, "getsessionid");
  CHECK(is_session_id(pr + PR_SESSION), "not a session id: %.36s", pr + PR_SESSION);
  CHECK(memcmp(pr + PR_SESSION, "ABABABABABABABAB", 16) != 0, "the planted ole32.dll made the session id");
  ole32 = GetModuleHandleA("ole32.dll");
  CHECK(ole32 != NULL, "ole32.dll not loaded");
  GetModuleFileNameA(ole32, loaded, MAX_PATH);
  n = GetSystemDirectoryA(system, MAX_PATH);
  CHECK(n > 0 && _strnicmp(loaded, system, n) == 0 && loaded[n] == '\\', "ole32.dll loaded from %s", loaded);
  return 1;
}

/* A thread whose first call finds no KAZWRK.INI: 8009 and the message. */
static int mode_noini(void) {
  unsigned char pr[PR_SIZE];
  const char *text = "Unable to open KAZWRK.INI - file status : 35";
  memset(pr, 'x', PR_SIZE);
  set_return_code(pr, 0);
  call_function(pr, "getsessionid");
  CHECK(return_code(pr) == 8009, "without KAZWRK.INI the return code is %ld", (long)return_code(pr));
  CHECK(memcmp(pr + PR_DATA + LK_MESSAGE, text, strlen(text)) == 0, "message: %.44s", pr + PR_DATA + LK_MESSAGE);
  CHECK(pr[PR_SESSION] == 'x', "the session id was touched");
  return 1;
}

/* --- trace lines through the debug output -------------------------------------- */

/* The debuggee: a session marked for tracing, then calls whose lines we
 * know, then a failed write (which breaks into the debugger). */
static int mode_traced(void) {
  struct walker *w = (struct walker *)calloc(1, sizeof *w);
  struct block b1, b2;
  unsigned char *pr;
  CHECK(w != NULL, "out of memory");
  w->pr = pr = (unsigned char *)malloc(PR_SIZE);
  CHECK(pr != NULL, "out of memory");
  w->number = 1;
  if (!step_new_session(w) || !step_create(w)) return 0;
  /* Mark the session: the marker is read from the stored link data. */
  memcpy(w->link + LK_TRACE_MARKER, "brixol", 6);
  {
    struct block s1, s2;
    if (!step_get_blocks(w, 0, &s1, &s2)) return 0;
    if (!step_store_changes(w, &s1, &s2)) return 0;
    release_block(s1.handle, __LINE__);
    release_block(s2.handle, __LINE__);
  }
  /* This getkazstd reads the marker and turns tracing on. */
  if (!step_get_blocks(w, 1, &b1, &b2)) return 0;
  release_block(b1.handle, __LINE__);
  release_block(b2.handle, __LINE__);
  if (!step_keep_fresh(w)) return 0;
  /* A session that does not exist, without "L ": 8014 and a debugger break. */
  CHECK(alloc_block(&b1) && alloc_block(&b2), "GlobalAlloc failed");
  put_le32(w->link + LK_KAZSTD_ADDRESS, (uint32_t)(uintptr_t)b1.address);
  put_le32(w->link + LK_KAZST2_ADDRESS, (uint32_t)(uintptr_t)b2.address);
  memset(pr, ' ', PR_SIZE);
  memcpy(pr + PR_SESSION, "0123456789ABCDEF0123456789ABCDEF    ", 36);
  memcpy(pr + PR_DATA, w->link, LINK_LENGTH);
  set_return_code(pr, 0);
  call_function(pr, "setvortandata");
  CHECK(return_code(pr) == 8014, "setvortandata of an unknown session returned %ld", (long)return_code(pr));
  if (!release_block(b1.handle, __LINE__) || !release_block(b2.handle, __LINE__)) return 0;
  return step_cancel(w);
}

#define MAX_LINES 256
struct trace_line {
  DWORD thread;
  char text[448];
  size_t length;
};

static int check_line_layout(const struct trace_line *l) {
  char digits[9];
  size_t i;
  snprintf(digits, sizeof digits, "%08lu", (unsigned long)(l->thread % 100000000UL));
  /* 444 characters; a zero byte in the detail (a key read with the zero
   * bytes of a lookup) ends the line early, as the receiver reads it. */
  CHECK(l->length == 444 || (l->length >= 244 && l->length < 444), "trace line of %lu characters: %.80s",
        (unsigned long)l->length, l->text);
  CHECK(memcmp(l->text, digits, 8) == 0, "thread id %.8s, the line came from thread %s", l->text, digits);
  CHECK(memcmp(l->text + 8, " KESTRILO     ", 14) == 0, "name field: %.14s", l->text + 8);
  CHECK(l->text[42] == ' ' && l->text[243] == ' ', "separators missing: %.60s", l->text);
  for (i = 22; i < 42; ++i) CHECK(l->text[i] != '\0', "zero byte in the function code field");
  return 1;
}

static const struct trace_line *find_line(const struct trace_line *lines, int count, const char *function,
                                          const char *message) {
  int i;
  for (i = 0; i < count; ++i)
    if (strncmp(lines[i].text + 22, function, strlen(function)) == 0 &&
        strncmp(lines[i].text + 43, message, strlen(message)) == 0)
      return &lines[i];
  return NULL;
}

static int mode_trace(void) {
  static struct trace_line lines[MAX_LINES];
  int count = 0, breakpoints = 0, i;
  HANDLE child = spawn_self("traced", DEBUG_ONLY_THIS_PROCESS);
  DWORD exit_code = 1;
  CHECK(child != NULL, "CreateProcess failed: %lu", (unsigned long)GetLastError());
  for (;;) {
    DEBUG_EVENT ev;
    DWORD status = DBG_CONTINUE;
    if (!WaitForDebugEvent(&ev, INFINITE)) break;
    if (ev.dwDebugEventCode == OUTPUT_DEBUG_STRING_EVENT && count < MAX_LINES) {
      struct trace_line *l = &lines[count++];
      SIZE_T got = 0;
      WORD n = ev.u.DebugString.nDebugStringLength;
      if (n > sizeof l->text - 1) n = sizeof l->text - 1;
      memset(l->text, 0, sizeof l->text);
      ReadProcessMemory(child, ev.u.DebugString.lpDebugStringData, l->text, n, &got);
      l->length = strlen(l->text);
      l->thread = ev.dwThreadId;
    } else if (ev.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      if (ev.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
        ++breakpoints; /* the loader's first one, then the library's */
      } else if (ev.u.Exception.dwFirstChance) {
        status = DBG_EXCEPTION_NOT_HANDLED;
      }
    } else if (ev.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
      CloseHandle(ev.u.CreateProcessInfo.hFile);
    } else if (ev.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
      CloseHandle(ev.u.LoadDll.hFile);
    } else if (ev.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      exit_code = ev.u.ExitProcess.dwExitCode;
      ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, DBG_CONTINUE);
      break;
    }
    ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
  }
  CloseHandle(child);
  CHECK(exit_code == 0, "the traced process exited with %lu", (unsigned long)exit_code);
  CHECK(count > 0, "no trace line reached the debugger");
  for (i = 0; i < count; ++i)
    if (!check_line_layout(&lines[i])) return 0;
  /* Nothing is traced before the marker was seen: the first line is the
   * switch-on line of the getkazstd that read it. */
  CHECK(strncmp(lines[0].text + 22, "getkazstd           ", 20) == 0 &&
            strncmp(lines[0].text + 43, "Kestrilo.dll detected 'brixol' - logging enabled...  ", 53) == 0,
        "first line: %.120s", lines[0].text);
  CHECK(find_line(lines, count, "getkazstd  ", "Exit  : KESTRILO.DLL") != NULL, "no exit line of getkazstd");
  /* The entry line shows the code as the caller wrote it, later lines in lower case. */
  CHECK(find_line(lines, count, "SetVortanDataLAST   ", "Entry : KESTRILO.DLL") != NULL,
        "no entry line with the caller's spelling");
  CHECK(find_line(lines, count, "setvortandatalast   ", "Exit  : KESTRILO.DLL") != NULL,
        "no lower-case exit line");
  CHECK(find_line(lines, count, "setvortandata       ", "Unable to write1: ") != NULL, "no failed-write line");
  {
    const struct trace_line *l = find_line(lines, count, "getkazstd  ", "Exit  : KESTRILO.DLL");
    CHECK(all_spaces((const unsigned char *)l->text + 43 + 20, 180) &&
              all_spaces((const unsigned char *)l->text + 244, 200),
          "message without detail not space-filled");
  }
  CHECK(breakpoints == 2, "%d breakpoints: the failed write should break into the debugger once", breakpoints - 1);
  return 1;
}

#endif /* _WIN32 */

int main(int argc, char **argv) {
  int ok = 0;
  const char *mode = argc > 1 ? argv[1] : "road";
#if defined(_WIN32)
  InitializeCriticalSection(&print_lock);
  if (strcmp(mode, "trace") == 0) {
    ok = mode_trace();
  } else if (!load_library()) {
    ok = 0;
  } else if (strcmp(mode, "road") == 0) {
    ok = mode_road();
  } else if (strcmp(mode, "unload") == 0) {
    ok = mode_unload();
  } else if (strcmp(mode, "threads") == 0 && argc > 2) {
    ok = run_threads(atoi(argv[2]), 1);
  } else if (strcmp(mode, "processes") == 0 && argc > 2) {
    ok = mode_processes(atoi(argv[2]));
  } else if (strcmp(mode, "worker") == 0 && argc > 3) {
    ok = mode_worker(atoi(argv[2]), argv[3]);
  } else if (strcmp(mode, "reaper") == 0) {
    ok = mode_reaper();
  } else if (strcmp(mode, "traced") == 0) {
    ok = mode_traced();
  } else if (strcmp(mode, "noini") == 0) {
    ok = mode_noini();
  } else if (strcmp(mode, "planted") == 0) {
    ok = mode_planted();
  } else if (strcmp(mode, "exitbusy") == 0 && argc > 2) {
    ok = mode_exit_busy(atoi(argv[2]));
  } else if (strcmp(mode, "crash") == 0 && argc > 2) {
    ok = mode_crash(atoi(argv[2]));
  } else if (strcmp(mode, "crashchild") == 0 && argc > 3) {
    ok = mode_crash_child(argv[2], argv[3]);
  } else
#else
  if (!load_library()) {
    ok = 0;
  } else
#endif
  if (strcmp(mode, "keep") == 0 && argc > 3) {
    ok = write_sessions(argv[2], atoi(argv[3]));
  } else if (strcmp(mode, "check") == 0 && argc > 2) {
    ok = check_sessions(argv[2]);
  } else {
    fprintf(stderr, "usage: road_host road|unload|threads N|processes N|keep FILE N|check FILE|reaper|trace|noini|planted|crash N|exitbusy N\n");
    return 2;
  }
  ok = ok && failures == 0;
  printf("road_host %s: %s\n", mode, ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
