// The sanitizers' options, compiled into every executable of a sanitized build. A process the
// tests start with a minimal environment (the stdio bridge, a helper) reads them too, so every
// process of a run writes its reports into the build's report folder, in files of its own, one a
// runtime. Options given in the environment (ASAN_OPTIONS and the like) would be read after these
// and win: scripts/sanitize clears them before it runs the tests.
//
// A runtime names its report file <prefix>.<executable>.<pid> and opens it with truncation at its
// first report. A pid comes round again within a run (the kernel's pids wrap, at 32768 by default,
// and in a pid namespace of its own every first process is pid 1), so the prefix holds
// a part of the process's own: <runtime>.<start>-<random>, the clock tick at which the process
// started (/proc/self/stat) and 64 random bits, which also tell apart two programs that one process
// ran in turn (an exec keeps the pid and the start). A child forked without a new program gets a
// part of its own at the fork. scripts/sanitize reads the part, the executable and the pid from the
// file's name.

#define VLM_SANITIZER_EXPORT __attribute__((visibility("default"), used))

#if defined(VLM_SANITIZE_ADDRESS) || defined(VLM_SANITIZE_THREAD)
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// The runtimes ask for their options before they have set up their own memory, and a fork's child
// handler runs before they have set up the child's: the code that makes a name is left out of the
// sanitizers' instrumentation (and from being inlined into instrumented code), and calls the kernel
// directly, not through the C library's functions that they intercept.
#define VLM_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// Room for a report folder's path and the longest option text below.
enum { kVlmTextSize = 4096 };

// The process's own part of its report files' names: "<start>-<random>".
static char vlm_process_part[48];

VLM_UNINSTRUMENTED static size_t vlm_append(char* out, size_t at, const char* text) {
  while (*text != '\0' && at + 1 < kVlmTextSize) out[at++] = *text++;
  out[at] = '\0';
  return at;
}

// The process's start, in clock ticks after the system's boot: field 22 of its stat line, counted
// on from the executable's name, field 2, which ends at the line's last ')'. 0 when the line cannot
// be read.
VLM_UNINSTRUMENTED static uint64_t vlm_start_ticks(void) {
  char line[1024];
  const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long length = syscall(SYS_read, fd, line, sizeof line - 1);
  syscall(SYS_close, fd);
  if (length <= 0) return 0;
  long at = length - 1;
  while (at >= 0 && line[at] != ')') --at;
  if (at < 0) return 0;
  int field = 2;  // the name's
  uint64_t ticks = 0;
  for (++at; at < length && field <= 22; ++at) {
    if (line[at] == ' ') {
      ++field;
    } else if (field == 22) {
      if (line[at] < '0' || line[at] > '9') break;
      ticks = ticks * 10 + (uint64_t)(line[at] - '0');
    }
  }
  return ticks;
}

// 64 bits from the kernel's random source; should it refuse, the nanoseconds of the monotonic clock.
VLM_UNINSTRUMENTED static uint64_t vlm_random_bits(void) {
  uint64_t bits = 0;
  long got;
  do {
    got = syscall(SYS_getrandom, &bits, sizeof bits, 0);
  } while (got < 0 && errno == EINTR);
  if (got == (long)sizeof bits) return bits;
  struct timespec now = {0, 0};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

VLM_UNINSTRUMENTED static void vlm_make_process_part(void) {
  char digits[24];
  size_t count = 0;
  uint64_t ticks = vlm_start_ticks();
  do {
    digits[count++] = (char)('0' + ticks % 10);
    ticks /= 10;
  } while (ticks != 0);
  size_t at = 0;
  while (count > 0) vlm_process_part[at++] = digits[--count];
  vlm_process_part[at++] = '-';
  const uint64_t bits = vlm_random_bits();
  static const char hex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) vlm_process_part[at++] = hex[(bits >> shift) & 0xf];
  vlm_process_part[at] = '\0';
}

// Writes "<before><folder>/<runtime>.<part><after>" into `out`, the part made once for the process.
VLM_UNINSTRUMENTED static const char* vlm_with_report_path(char* out, const char* before, const char* runtime,
                                                           const char* after) {
  if (vlm_process_part[0] == '\0') vlm_make_process_part();
  size_t at = vlm_append(out, 0, before);
  at = vlm_append(out, at, VLM_SANITIZER_REPORTS "/");
  at = vlm_append(out, at, runtime);
  at = vlm_append(out, at, ".");
  at = vlm_append(out, at, vlm_process_part);
  vlm_append(out, at, after);
  return out;
}

#if defined(VLM_SANITIZE_ADDRESS)
#define VLM_RUNTIME "asan"
#else
#define VLM_RUNTIME "tsan"
#endif

void __sanitizer_set_report_path(const char* path);

// The undefined-behaviour runtime's own function, looked up in its own library (the address build
// links it): it names that runtime's report files, ubsan.<part>.<executable>.<pid>.
static void (*vlm_set_undefined_report_path)(const char*) = NULL;

// A child forked without a new program takes the parent's options with the parent's part: it
// names its reports with a part of its own before it can write any.
VLM_UNINSTRUMENTED static void vlm_name_reports_after_fork(void) {
  static char path[kVlmTextSize];
  vlm_make_process_part();
  __sanitizer_set_report_path(vlm_with_report_path(path, "", VLM_RUNTIME, ""));
  if (vlm_set_undefined_report_path != NULL) vlm_set_undefined_report_path(vlm_with_report_path(path, "", "ubsan", ""));
}
#endif

#if defined(VLM_SANITIZE_ADDRESS)
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

// Memory errors, undefined behaviour and the leaks a process leaves at its exit are looked for. A
// memory error aborts the process after its report, so that its test fails as a crash fails it. A
// leak report does not change the exit code (exitcode=0): scripts/sanitize reads the reports
// afterwards. Each report file is named by its executable (asan.<part>.<executable>.<pid>).
// Every process records each allocation's stack in full (fast_unwind_on_malloc=0): the fast
// unwinder follows frame pointers and ends at the first frame of a library built without them
// (Debian's SQLite, GLib, GTK, libcurl and WebKit), so a block that such a library allocated for
// the project's code would show no frame of it. The leak sanitizer leaves out only what a rule of
// leaks.supp names, each a function under which a library keeps what it allocates for the
// process's life, with why, and lists what each rule matched in the report; every other leak is
// kept.
VLM_SANITIZER_EXPORT VLM_UNINSTRUMENTED const char* __asan_default_options(void) {
  static char options[kVlmTextSize];
  return vlm_with_report_path(options, "log_path=", "asan",
                              ":detect_leaks=1:exitcode=0:abort_on_error=1:log_exe_name=1:fast_unwind_on_malloc=0");
}
VLM_SANITIZER_EXPORT const char* __lsan_default_options(void) {
  return "suppressions=" VLM_SANITIZER_DIR "/leaks.supp:print_suppressions=1";
}

// GLib's slice allocator keeps freed blocks in magazines of its own, and a GObject allocated from
// them is never seen leaking; gc-friendly clears what GLib frees or removes, so no stale pointer
// in a live table holds a leaked block reachable. GLib reads both once, in its constructor, from
// the environment the process started with: scripts/sanitize exports them for the run, and every
// child started through the project's own launcher gets them in its environment
// (src/core/platform/child_process.cpp). They are set here too, after the libraries' constructors,
// for the children of a process that was started without them, which inherit this environment. A
// G_DEBUG of the caller's own is kept, with gc-friendly added.
static void vlm_glib_allocation_settings(void) {
  setenv("G_SLICE", "always-malloc", 1);
  const char* debug = getenv("G_DEBUG");
  if (debug == NULL || debug[0] == '\0') {
    setenv("G_DEBUG", "gc-friendly", 1);
  } else if (strstr(debug, "gc-friendly") == NULL) {
    static const char added[] = ",gc-friendly";
    char combined[256];
    const size_t length = strlen(debug);
    if (length + sizeof added <= sizeof combined) {
      memcpy(combined, debug, length);
      memcpy(combined + length, added, sizeof added);
      setenv("G_DEBUG", combined, 1);
    }
  }
}

// GCC links the undefined-behaviour runtime beside the address sanitizer's, each with its own
// report file. At start-up the former sets its report path through a call that the dynamic linker
// binds to the latter's function of the same name: the path given here becomes the address
// sanitizer's (so it is the same one), and the undefined-behaviour reports would stay on standard
// error, lost wherever a test discards a child's: the path is the one the address sanitizer's
// options name. The build stops a process at its first such report (-fno-sanitize-recover), so
// the test fails too.
VLM_SANITIZER_EXPORT VLM_UNINSTRUMENTED const char* __ubsan_default_options(void) {
  static char options[kVlmTextSize];
  return vlm_with_report_path(options, "log_path=", "asan",
                              ":print_stacktrace=1:log_exe_name=1:suppressions=" VLM_SANITIZER_DIR "/undefined.supp");
}

// Once both runtimes have started, the undefined-behaviour runtime's own function sends its reports
// into the report folder. Before any other constructor of the executable, which could already meet
// undefined behaviour, or fork; GLib's settings are set there too.
__attribute__((constructor(101))) static void vlm_sanitizer_start(void) {
  vlm_glib_allocation_settings();
  void* runtime = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (runtime != NULL) {
    vlm_set_undefined_report_path = (void (*)(const char*))dlsym(runtime, "__sanitizer_set_report_path");
    // The library stays loaded: the executable links it.
    dlclose(runtime);
  }
  if (vlm_set_undefined_report_path != NULL) {
    static char path[kVlmTextSize];
    vlm_set_undefined_report_path(vlm_with_report_path(path, "", "ubsan", ""));
  }
  pthread_atfork(NULL, NULL, vlm_name_reports_after_fork);
}
#endif

#if defined(VLM_SANITIZE_THREAD)

// The longest history a thread keeps: with the default, the stack of the earlier access of a race
// is often lost by the time of the report, and a suppression by function name cannot match it. A
// report does not change the process's exit code (exitcode=0): scripts/sanitize reads the reports
// afterwards and tells those that lie wholly inside a library built without the sanitizer from the
// others. A crash, or any other end the sanitizer itself puts to a process, would exit with that
// same code and pass: it aborts the process instead, after its report, so that the test fails as a
// crash fails it in a normal build. Report files are named by their executable, as in the address
// build (tsan.<part>.<executable>.<pid>).
VLM_SANITIZER_EXPORT VLM_UNINSTRUMENTED const char* __tsan_default_options(void) {
  static char options[kVlmTextSize];
  return vlm_with_report_path(options, "log_path=", "tsan",
                              ":suppressions=" VLM_SANITIZER_DIR "/races.supp:print_suppressions=0:second_deadlock_stack=1"
                              ":halt_on_error=0:history_size=7:exitcode=0:abort_on_error=1:log_exe_name=1");
}

// Before any other constructor of the executable, which could fork.
__attribute__((constructor(101))) static void vlm_sanitizer_start(void) { pthread_atfork(NULL, NULL, vlm_name_reports_after_fork); }
#endif
