// The sanitizers' options, compiled into every executable of a sanitized build. A process the
// tests start with a minimal environment (the stdio bridge, a helper) reads them too, so every
// process of a run writes its reports into the build's report folder, in files of its own, one a
// runtime. Options given in the environment (ASAN_OPTIONS and the like) are read after these and
// win: scripts/sanitize clears them before it runs the tests. A report path that the caller gives
// there (log_path, or log_to_stderr, below) is followed by every process; where the address build's
// two runtimes would come to open one file of it, one of them takes that path with a part of the
// program's own after it (__ubsan_default_options, vlm_sanitizer_start).
//
// A runtime names its report file <prefix>.<executable>.<pid> and opens it with truncation at its
// first report; in a process other than the one that opened it (a forked child), at its next
// report, it opens the file of its own pid. A pid comes round again within a run (the kernel's pids
// wrap, at 32768 by default, and in a pid namespace of its own every first process is pid 1), so
// the prefix holds a part of the program's own: <runtime>.<start>-<random>, the clock tick at which
// the process started (/proc/self/stat) and 64 random bits, which also tell apart two programs that
// one process ran in turn (an exec keeps the pid and the start). scripts/sanitize reads the part,
// the executable and the pid from the file's name.
//
// A child forked without a new program keeps its parent's part: the runtime holds its prefix under
// a lock that a thread of the parent may have held at the fork (inside a report's write, or a
// signal handler that forked on that very thread), and that no thread of the child ever lets go,
// so the child does not set a prefix of its own. It still writes files of its own, named by its
// own pid: at the fork, before it can write, it moves aside any file of the part's start at its
// pid, with any random bits (the program's own, or those its runtime took when the
// undefined-behaviour runtime started), the file of an earlier process that had its pid (a process
// of this program that the pid's owner forked before it, gone, or one at that pid in another pid
// namespace, whose open file goes on being its own), to a name with new random bits. The move is a
// rename, made with the kernel's calls alone, and takes no lock; the build compiles this file so
// that no loop of it becomes a call of the C library's (cmake/Sanitize.cmake). A child forked while
// another thread held the runtime's lock hangs at its first report, whatever its files' name: its
// runtime waits on that lock for ever, as it does without these options; such a child that writes
// no report ends.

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
// handler runs before they have set up the child's: the code that makes a name or reads the
// environment is left out of the sanitizers' instrumentation (and from being inlined into
// instrumented code), and calls the kernel directly, not through the C library's functions that
// they intercept.
#define VLM_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// Room for a report folder's path and the longest option text below, and for a value of an
// options variable of the environment (a longer one is read up to this length).
enum { kVlmTextSize = 4096 };

// The program's own part of its report files' names: "<start>-<random>".
static char vlm_process_part[48];

VLM_UNINSTRUMENTED static size_t vlm_append(char* out, size_t at, const char* text) {
  while (*text != '\0' && at + 1 < kVlmTextSize) out[at++] = *text++;
  out[at] = '\0';
  return at;
}

VLM_UNINSTRUMENTED static int vlm_equal(const char* left, const char* right) {
  while (*left != '\0' && *left == *right) ++left, ++right;
  return *left == *right;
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

// The random half of a part: 16 hexadecimal digits, written at `out`.
enum { kVlmRandomDigits = 16 };
VLM_UNINSTRUMENTED static void vlm_write_random_digits(char* out) {
  const uint64_t bits = vlm_random_bits();
  static const char hex[] = "0123456789abcdef";
  for (int digit = 0; digit < kVlmRandomDigits; ++digit) out[digit] = hex[(bits >> (60 - 4 * digit)) & 0xf];
}

// Writes `value` in decimal at `at` of `out`, and returns where it ends.
VLM_UNINSTRUMENTED static size_t vlm_write_decimal(char* out, size_t at, uint64_t value) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
  return at;
}

VLM_UNINSTRUMENTED static void vlm_make_process_part(void) {
  size_t at = vlm_write_decimal(vlm_process_part, 0, vlm_start_ticks());
  vlm_process_part[at++] = '-';
  vlm_write_random_digits(vlm_process_part + at);
  vlm_process_part[at + kVlmRandomDigits] = '\0';
}

// Writes "<before><path><name>.<part><after>" into `out`: the part made once for the program, or
// with `renewed` the program's start with random bits of their own.
VLM_UNINSTRUMENTED static const char* vlm_with_part(char* out, const char* before, const char* path, const char* name,
                                                    int renewed, const char* after) {
  if (vlm_process_part[0] == '\0') vlm_make_process_part();
  size_t at = vlm_append(out, 0, before);
  at = vlm_append(out, at, path);
  at = vlm_append(out, at, name);
  at = vlm_append(out, at, ".");
  at = vlm_append(out, at, vlm_process_part);
  // Only a part written whole ends in its random digits (a path that long the runtime refuses).
  if (renewed && at + 1 < kVlmTextSize) vlm_write_random_digits(out + at - kVlmRandomDigits);
  vlm_append(out, at, after);
  return out;
}

// "<before><the report folder>/<runtime>.<part><after>", as vlm_with_part.
VLM_UNINSTRUMENTED static const char* vlm_with_report_path(char* out, const char* before, const char* runtime, int renewed,
                                                           const char* after) {
  return vlm_with_part(out, before, VLM_SANITIZER_REPORTS "/", runtime, renewed, after);
}

// The report path that the caller gives a runtime in its options variable, read as the runtime
// reads it: from the environment the process started with (/proc/self/environ), flags parted by
// spaces, commas, colons, tabs or line ends, a value whole or in quotes, the last one given
// winning, and a variable that the environment holds twice by its first entry. log_path names the
// path (stderr and stdout among its values); log_to_stderr, which these runtimes do not know (they
// write where log_path says, and warn of a flag they do not know only at verbosity 1 or more), is
// taken as the caller's wish for standard error, where a runtime writes when no path is given. A
// further file of options that the variable includes (include=) is not read.
enum vlm_variable { kVlmAsanOptions, kVlmLsanOptions, kVlmUbsanOptions, kVlmTsanOptions, kVlmVariables };
static const char* const vlm_variable_names[kVlmVariables] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                                              "TSAN_OPTIONS"};
static char vlm_caller_paths[kVlmVariables][kVlmTextSize];
static int vlm_caller_gave_path[kVlmVariables];

VLM_UNINSTRUMENTED static int vlm_is_separator(char c) {
  return c == ' ' || c == ',' || c == ':' || c == '\n' || c == '\t' || c == '\r';
}

VLM_UNINSTRUMENTED static int vlm_is_true(const char* value) {
  return vlm_equal(value, "1") || vlm_equal(value, "true") || vlm_equal(value, "yes");
}

// Reads the flags of one variable's value (`text`, ended by '\0'), up to the first that the
// runtime would refuse, and notes the report path they give.
VLM_UNINSTRUMENTED static void vlm_note_caller_path(enum vlm_variable variable, char* text) {
  size_t at = 0;
  for (;;) {
    while (vlm_is_separator(text[at])) ++at;
    if (text[at] == '\0') return;
    const char* name = text + at;
    while (text[at] != '\0' && text[at] != '=' && !vlm_is_separator(text[at])) ++at;
    if (text[at] != '=') return;
    text[at++] = '\0';
    const char* value = text + at;
    if (text[at] == '\'' || text[at] == '"') {
      const char quote = text[at++];
      value = text + at;
      while (text[at] != '\0' && text[at] != quote) ++at;
      if (text[at] == '\0') return;
    } else {
      while (text[at] != '\0' && !vlm_is_separator(text[at])) ++at;
    }
    const int ended = text[at] == '\0';
    text[at] = '\0';
    if (vlm_equal(name, "log_path") || (vlm_equal(name, "log_to_stderr") && vlm_is_true(value))) {
      vlm_append(vlm_caller_paths[variable], 0, vlm_equal(name, "log_path") ? value : "stderr");
      vlm_caller_gave_path[variable] = 1;
    }
    if (ended) return;
    ++at;
  }
}

// Notes the value of an entry of the environment ("NAME=value", ended by '\0') that is an options
// variable's. A variable that the environment holds twice is read as the runtimes read it: its first
// entry, the later ones left alone.
VLM_UNINSTRUMENTED static void vlm_note_entry(char* entry) {
  static int seen[kVlmVariables];
  for (int variable = 0; variable < kVlmVariables; ++variable) {
    const char* name = vlm_variable_names[variable];
    size_t matched = 0;
    while (name[matched] != '\0' && entry[matched] == name[matched]) ++matched;
    if (name[matched] != '\0' || entry[matched] != '=' || seen[variable]) continue;
    seen[variable] = 1;
    vlm_note_caller_path(variable, entry + matched + 1);
  }
}

// Reads the environment once, entry by entry.
VLM_UNINSTRUMENTED static void vlm_read_caller_paths(void) {
  static int read_once;
  if (read_once) return;
  read_once = 1;
  const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char entry[kVlmTextSize];
  static char chunk[kVlmTextSize];
  size_t length = 0;
  long got;
  while ((got = syscall(SYS_read, fd, chunk, sizeof chunk)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (long at = 0; at < got; ++at) {
      if (chunk[at] != '\0') {
        if (length + 1 < sizeof entry) entry[length++] = chunk[at];
        continue;
      }
      entry[length] = '\0';
      vlm_note_entry(entry);
      length = 0;
    }
  }
  syscall(SYS_close, fd);
}

// The caller's path for a runtime that two variables give options to (the address sanitizer reads
// ASAN_OPTIONS, then LSAN_OPTIONS), or NULL when neither names one.
VLM_UNINSTRUMENTED static const char* vlm_caller_path(enum vlm_variable first, enum vlm_variable then) {
  vlm_read_caller_paths();
  if (vlm_caller_gave_path[then]) return vlm_caller_paths[then];
  if (vlm_caller_gave_path[first]) return vlm_caller_paths[first];
  return NULL;
}

// A child forked without a new program: any file of the report folder named by the program's start
// (with any random bits: the program's, or those its address sanitizer took when the
// undefined-behaviour runtime started, below) and the child's pid,
// "<runtime>.<start>-<random>.<executable>.<pid>", is an earlier process's; it is moved to the same
// name with new random bits before the child can write one of that name. A file of another
// program of the same start moved aside, one that an earlier process ran before it executed this
// one, stays whole under its new name.
VLM_UNINSTRUMENTED static int vlm_names_an_earlier_file(const char* name, const char* pid_ending) {
  size_t at = 0;
  while (name[at] >= 'a' && name[at] <= 'z') ++at;
  if (at == 0 || name[at++] != '.') return 0;
  for (size_t part = 0; vlm_process_part[part] != '-'; ++part, ++at) {
    if (name[at] != vlm_process_part[part]) return 0;
  }
  if (name[at++] != '-') return 0;
  for (int digit = 0; digit < kVlmRandomDigits; ++digit, ++at) {
    if (!((name[at] >= '0' && name[at] <= '9') || (name[at] >= 'a' && name[at] <= 'f'))) return 0;
  }
  if (name[at++] != '.') return 0;
  const size_t executable = at;
  size_t length = at;
  while (name[length] != '\0') ++length;
  size_t pid_length = 0;
  while (pid_ending[pid_length] != '\0') ++pid_length;
  if (length < executable + 1 + pid_length) return 0;
  return vlm_equal(name + length - pid_length, pid_ending);
}

VLM_UNINSTRUMENTED static void vlm_move_aside(long folder, const char* name) {
  char moved[256];
  size_t length = vlm_append(moved, 0, name);
  if (length >= sizeof moved - 1) return;
  size_t random = 0;
  while (moved[random] != '-') ++random;
  ++random;
  enum { kTries = 8 };
  for (int tried = 0; tried < kTries; ++tried) {
    vlm_write_random_digits(moved + random);
    if (syscall(SYS_renameat2, folder, name, folder, moved, 1 /* RENAME_NOREPLACE */) == 0) return;
    if (errno == EEXIST) continue;
    // A file system without renameat2's no-replace: a new link fails as well where the name is taken.
    if (syscall(SYS_linkat, folder, name, folder, moved, 0) == 0) {
      syscall(SYS_unlinkat, folder, name, 0);
      return;
    }
    if (errno != EEXIST) return;
  }
}

struct vlm_directory_entry {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

VLM_UNINSTRUMENTED static void vlm_move_aside_earlier_files(const char* pid_ending) {
  const long folder = syscall(SYS_openat, AT_FDCWD, VLM_SANITIZER_REPORTS, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  _Alignas(struct vlm_directory_entry) char entries[4096];
  long got;
  while ((got = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0) {
    for (long offset = 0; offset < got;) {
      const struct vlm_directory_entry* entry = (const struct vlm_directory_entry*)(entries + offset);
      if (vlm_names_an_earlier_file(entry->name, pid_ending)) vlm_move_aside(folder, entry->name);
      offset += entry->length;
    }
  }
  syscall(SYS_close, folder);
}

// The child handler of every fork, which a signal handler may make: errno is left as it was.
VLM_UNINSTRUMENTED static void vlm_keep_earlier_files_after_fork(void) {
  const int saved_errno = errno;
  // The end of a file's name that the runtimes write: ".<pid>".
  char pid_ending[24] = ".";
  vlm_write_decimal(pid_ending, 1, (uint64_t)syscall(SYS_getpid));
  vlm_move_aside_earlier_files(pid_ending);
  errno = saved_errno;
}

// Wraps a caller's path in quotes when it holds a separator of the options' text.
VLM_UNINSTRUMENTED static size_t vlm_append_value(char* out, size_t at, const char* value) {
  const char* quote = "";
  for (const char* c = value; *c != '\0'; ++c) {
    if (vlm_is_separator(*c)) quote = "\"";
  }
  for (const char* c = value; *quote != '\0' && *c != '\0'; ++c) {
    if (*c == '"') quote = "'";
  }
  at = vlm_append(out, at, quote);
  at = vlm_append(out, at, value);
  return vlm_append(out, at, quote);
}

// A runtime's options: "log_path=<the report folder>/<runtime>.<part>" (`renewed`: as
// vlm_with_report_path), or the caller's path when `caller` is not NULL, then `rest`.
VLM_UNINSTRUMENTED static const char* vlm_options(char* out, const char* caller, const char* runtime, int renewed,
                                                  const char* rest) {
  if (caller == NULL) return vlm_with_report_path(out, "log_path=", runtime, renewed, rest);
  const size_t at = vlm_append_value(out, vlm_append(out, 0, "log_path="), caller);
  vlm_append(out, at, rest);
  return out;
}
#endif

#if defined(VLM_SANITIZE_ADDRESS)
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <string.h>

// Whether a report path names files: not standard error or output.
VLM_UNINSTRUMENTED static int vlm_names_files(const char* path) {
  return !vlm_equal(path, "stderr") && !vlm_equal(path, "stdout");
}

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
// kept. Its options also take a report path from LSAN_OPTIONS.
VLM_SANITIZER_EXPORT VLM_UNINSTRUMENTED const char* __asan_default_options(void) {
  static char options[kVlmTextSize];
  return vlm_options(options, vlm_caller_path(kVlmAsanOptions, kVlmLsanOptions), "asan", 0,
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
// report file. When it starts (at its first report, or the first check it must look up: a
// dynamic type check that undefined.supp leaves out, after which the process goes on), the former
// sets its report path through a call that the dynamic linker binds to the latter's function of
// the same name: the path of its options (these, then UBSAN_OPTIONS) becomes the address
// sanitizer's. The address sanitizer then opens a file of that path anew, with truncation, at its
// next report (a leak report at the exit), so the path differs from the one it wrote before: here
// the report folder's with random bits of its own, or, where ASAN_OPTIONS or LSAN_OPTIONS gives a
// path of files, that path with a part of the program's own after it (<path>.<start>-<random>).
// What the address sanitizer wrote before stays in its first file, and the rest goes into a
// second. A path in UBSAN_OPTIONS wins there and becomes the address sanitizer's, as it does
// without these options (vlm_sanitizer_start keeps the files of that path apart). The build stops
// a process at its first undefined-behaviour report (-fno-sanitize-recover), so the test fails too.
VLM_SANITIZER_EXPORT VLM_UNINSTRUMENTED const char* __ubsan_default_options(void) {
  static const char rest[] = ":print_stacktrace=1:log_exe_name=1:suppressions=" VLM_SANITIZER_DIR "/undefined.supp";
  static char options[kVlmTextSize];
  const char* caller = vlm_caller_path(kVlmAsanOptions, kVlmLsanOptions);
  if (caller != NULL && vlm_names_files(caller)) {
    static char apart[kVlmTextSize];
    caller = vlm_with_part(apart, "", caller, "", 1, "");
  }
  return vlm_options(options, caller, "asan", 1, rest);
}

// The undefined-behaviour reports would stay on standard error, lost wherever a test discards a
// child's: once both runtimes have started, the undefined-behaviour runtime's own function, looked
// up in its own library (the executable links it), names that runtime's report files,
// ubsan.<part>.<executable>.<pid>. A path of files that UBSAN_OPTIONS gives is the address
// sanitizer's from that runtime's start on (above), and so the undefined-behaviour runtime's own
// files are that path with a part of the program's own after it; the same path in ASAN_OPTIONS or
// LSAN_OPTIONS as well would have the address sanitizer open one file of it before the start and
// after, and so its files before the start take such a part too. Before any other constructor of
// the executable, which could already meet undefined behaviour, or fork, and before any report;
// GLib's settings are set there too.
__attribute__((constructor(101))) static void vlm_sanitizer_start(void) {
  vlm_glib_allocation_settings();
  void (*set_undefined_report_path)(const char*) = NULL;
  void* runtime = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (runtime != NULL) {
    set_undefined_report_path = (void (*)(const char*))dlsym(runtime, "__sanitizer_set_report_path");
    // The library stays loaded: the executable links it.
    dlclose(runtime);
  }
  const char* address_caller = vlm_caller_path(kVlmAsanOptions, kVlmLsanOptions);
  const char* undefined_caller = vlm_caller_path(kVlmUbsanOptions, kVlmUbsanOptions);
  static char path[kVlmTextSize];
  if (undefined_caller != NULL && vlm_names_files(undefined_caller)) {
    if (address_caller != NULL && vlm_equal(address_caller, undefined_caller)) {
      // The executable's own __sanitizer_set_report_path is the address sanitizer's.
      __sanitizer_set_report_path(vlm_with_part(path, "", address_caller, "", 1, ""));
    }
    undefined_caller = vlm_with_part(path, "", undefined_caller, "", 1, "");
  }
  if (set_undefined_report_path != NULL) {
    set_undefined_report_path(undefined_caller != NULL ? undefined_caller : vlm_with_report_path(path, "", "ubsan", 0, ""));
  }
  if (address_caller == NULL || undefined_caller == NULL) {
    pthread_atfork(NULL, NULL, vlm_keep_earlier_files_after_fork);
  }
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
  return vlm_options(options, vlm_caller_path(kVlmTsanOptions, kVlmTsanOptions), "tsan", 0,
                     ":suppressions=" VLM_SANITIZER_DIR
                     "/races.supp:print_suppressions=0:second_deadlock_stack=1"
                     ":halt_on_error=0:history_size=7:exitcode=0:abort_on_error=1:log_exe_name=1");
}

// Before any other constructor of the executable, which could fork.
__attribute__((constructor(101))) static void vlm_sanitizer_start(void) {
  if (vlm_caller_path(kVlmTsanOptions, kVlmTsanOptions) == NULL) {
    pthread_atfork(NULL, NULL, vlm_keep_earlier_files_after_fork);
  }
}
#endif
