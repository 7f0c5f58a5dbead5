// The host operating system layer on POSIX (Linux) hosts.
#include "platform/os/host_os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrilo::os {

// --- identifiers ---------------------------------------------------------------

namespace {

// Fills out from the kernel's random source; getrandom, or /dev/urandom on a
// kernel that lacks the call. Never a user-space generator: session ids are
// bearer tokens.
bool os_random(std::uint8_t* out, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(out + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;
    return false;
  }
  if (got == len) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < len) {
    ssize_t n = ::read(fd, out + got, len - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return got == len;
}

}  // namespace

bool create_guid(std::uint8_t out[16]) {
  if (!os_random(out, 16)) return false;
  // Version 4: the high nibble of Data3, which the Windows layout stores
  // little-endian, so it is the high nibble of byte 7.
  out[7] = static_cast<std::uint8_t>((out[7] & 0x0F) | 0x40);
  // Variant 10xx: the first byte of Data4.
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return true;
}

// --- threads, debug output, files, debugger ------------------------------------------

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

namespace {

// The value is a plain pointer (valid for the whole life of the thread, also
// while other thread-local objects are destroyed); the reaper, armed by the
// first set, releases it when the thread ends.
thread_local void* t_value = nullptr;
std::atomic<ThreadEndFn> g_release{nullptr};

struct Reaper {
  bool armed = false;
  ~Reaper() {
    void* value = t_value;
    t_value = nullptr;
    ThreadEndFn release = g_release.load();
    if (value != nullptr && release != nullptr) release(value);
  }
};
thread_local Reaper t_reaper;

}  // namespace

void* thread_value() { return t_value; }

void set_thread_value(void* value, ThreadEndFn release) {
  g_release.store(release);
  t_reaper.armed = true;  // first use registers the reaper for this thread
  t_value = value;
}

int output_debug_string(const char* text) {
  const char* target = std::getenv("KESTRILO_DEBUG_OUTPUT");
  if (target == nullptr || *target == '\0') return 0;  // no receiver: the line is lost
  int fd = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // One write per line, so lines of concurrent threads and processes do not
  // interleave in the appended file.
  std::string line(text);
  line.push_back('\n');
  int result = 0;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return result;
}

int delete_file(const char* path) {
  if (::unlink(path) == 0) return 0;
  return errno;
}

namespace {

// The process id of an attached tracer, 0 when none.
long tracer_pid() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  long pid = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      pid = std::strtol(line + 10, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return pid;
}

std::mutex& break_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

int debug_break() {
  if (tracer_pid() == 0) return 0;
  // The trap stops the thread in the attached debugger. A tracer that hands
  // the signal back (strace does) must not end the process: while the
  // disposition is the default one, the trap is raised with SIGTRAP ignored;
  // the kernel reports it to the tracer first all the same.
  std::lock_guard<std::mutex> lock(break_mutex());
  struct sigaction current {};
  if (::sigaction(SIGTRAP, nullptr, &current) != 0) return errno;
  const bool default_action = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
  if (default_action) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTRAP, &ignore, nullptr);
  }
  int result = ::raise(SIGTRAP);
  if (default_action) ::sigaction(SIGTRAP, &current, nullptr);
  return result;
}

LocalTime local_time() {
  // clock_gettime and localtime_r of the C library, so that a clock the
  // process is started with (libfaketime) is the clock of every stamp.
  // The local fields of the last second turned are kept per thread: a walk
  // that stamps or ages many records reads the clock for each, mostly
  // within one second, and localtime_r looks at the zone every time.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t turned_second = -1;
  thread_local std::tm turned{};
  time_t seconds = now.tv_sec;
  if (seconds != turned_second || turned_second == -1) {
    ::localtime_r(&seconds, &turned);
    turned_second = seconds;
  }
  const std::tm& tm = turned;
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(now.tv_nsec / 10'000'000)};
}

namespace {
std::atomic<UnloadFn> g_unload_handler{nullptr};
}  // namespace

void set_unload_handler(UnloadFn fn) { g_unload_handler.store(fn); }

bool process_ending() { return false; }
void note_process_ending() {}

void run_unload_handler() {
  if (UnloadFn fn = g_unload_handler.load()) fn();
}

}  // namespace kestrilo::os

// Unloading the shared object ends the library for the unloading thread.
__attribute__((destructor)) static void unload_shared_object() { kestrilo::os::run_unload_handler(); }
