// The sanitizers' options, compiled into every executable of a sanitized build. A process the
// tests start with a minimal environment (the stdio bridge, a helper) reads them too, so every
// process of a run writes its reports into the build's report folder, one file per process and
// runtime. Options given in the environment (ASAN_OPTIONS and the like) would be read after these
// and win: scripts/sanitize clears them before it runs the tests.

#define VLM_SANITIZER_EXPORT __attribute__((visibility("default"), used))

#if defined(VLM_SANITIZE_ADDRESS)
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// Memory errors, undefined behaviour and the leaks a process leaves at its exit are looked for. A
// memory error aborts the process after its report, so that its test fails as a crash fails it. A
// leak report does not change the exit code (exitcode=0): scripts/sanitize reads the reports
// afterwards. Each report file is named by its executable (asan.<executable>.<pid>).
// Every process records each allocation's stack in full (fast_unwind_on_malloc=0): the fast
// unwinder follows frame pointers and ends at the first frame of a library built without them
// (Debian's SQLite, GLib, GTK, libcurl and WebKit), so a block that such a library allocated for
// the project's code would show no frame of it. The leak sanitizer leaves out only what a rule of
// leaks.supp names, each a function under which a library keeps what it allocates for the
// process's life, with why, and lists what each rule matched in the report; every other leak is
// kept.
VLM_SANITIZER_EXPORT const char* __asan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/asan:detect_leaks=1:exitcode=0:abort_on_error=1:log_exe_name=1"
         ":fast_unwind_on_malloc=0";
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
VLM_SANITIZER_EXPORT const char* __ubsan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/asan:print_stacktrace=1:log_exe_name=1"
         ":suppressions=" VLM_SANITIZER_DIR "/undefined.supp";
}
// Once both runtimes have started, the undefined-behaviour runtime's own function, looked up in its
// own library, sends its reports into ubsan.<executable>.<pid> of the report folder. Before any
// other constructor of the executable, which could already meet undefined behaviour; GLib's
// settings are set there too.
__attribute__((constructor(101))) static void vlm_sanitizer_start(void) {
  vlm_glib_allocation_settings();
  void* runtime = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (runtime == NULL) return;
  void (*set_report_path)(const char*) = (void (*)(const char*))dlsym(runtime, "__sanitizer_set_report_path");
  if (set_report_path != NULL) set_report_path(VLM_SANITIZER_REPORTS "/ubsan");
  dlclose(runtime);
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
// build.
VLM_SANITIZER_EXPORT const char* __tsan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/tsan:suppressions=" VLM_SANITIZER_DIR "/races.supp"
         ":print_suppressions=0:second_deadlock_stack=1:halt_on_error=0:history_size=7:exitcode=0"
         ":abort_on_error=1:log_exe_name=1";
}
#endif
