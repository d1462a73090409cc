// The sanitizers' options, compiled into every executable of a sanitized build. A process the
// tests start with a minimal environment (the stdio bridge, a helper) reads them too, so every
// process of a run writes its reports into the build's report folder, one file per process and
// runtime. Options given in the environment (ASAN_OPTIONS and the like) would be read after these
// and win: scripts/sanitize clears them before it runs the tests.

#define VLM_SANITIZER_EXPORT __attribute__((visibility("default"), used))

#if defined(VLM_SANITIZE_ADDRESS)
#include <dlfcn.h>
#include <stddef.h>

// Memory errors, undefined behaviour and the leaks a process leaves at its exit are looked for. A
// memory error aborts the process after its report, so that its test fails as a crash fails it. A
// leak report does not change the exit code (exitcode=0): scripts/sanitize reads the reports
// afterwards and tells the leaks that lie wholly inside the libraries a window uses (GLib, GTK,
// WebKit, fontconfig), which keep some of what they make for the process's life, from the others.
VLM_SANITIZER_EXPORT const char* __asan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/asan:detect_leaks=1:exitcode=0:abort_on_error=1";
}
// GCC links the undefined-behaviour runtime beside the address sanitizer's, each with its own
// report file. At start-up the former sets its report path through a call that the dynamic linker
// binds to the latter's function of the same name: the path given here becomes the address
// sanitizer's (so it is the same one), and the undefined-behaviour reports would stay on standard
// error, lost wherever a test discards a child's. The build stops a process at its first such
// report (-fno-sanitize-recover), so the test fails too.
VLM_SANITIZER_EXPORT const char* __ubsan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/asan:print_stacktrace=1";
}
// Once both runtimes have started, the undefined-behaviour runtime's own function, looked up in its
// own library, sends its reports into ubsan.<pid> of the report folder. Before any other
// constructor of the executable, which could already meet undefined behaviour.
__attribute__((constructor(101))) static void vlm_undefined_behaviour_reports(void) {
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
// crash fails it in a normal build.
VLM_SANITIZER_EXPORT const char* __tsan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/tsan:suppressions=" VLM_SANITIZER_DIR "/races.supp"
         ":print_suppressions=0:second_deadlock_stack=1:halt_on_error=0:history_size=7:exitcode=0"
         ":abort_on_error=1";
}
#endif
