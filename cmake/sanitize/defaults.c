// The sanitizers' options, compiled into every executable of a sanitized build. A process the
// tests start with a minimal environment (the stdio bridge, a helper) reads them too, so every
// process of a run writes its reports into the build's report folder, one file per process.
// Options given in the environment (ASAN_OPTIONS and the like) are read after these and win.

#define VLM_SANITIZER_EXPORT __attribute__((visibility("default"), used))

#if defined(VLM_SANITIZE_ADDRESS)
// Memory errors and undefined behaviour are looked for; leaks at exit are not.
VLM_SANITIZER_EXPORT const char* __asan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/asan:detect_leaks=0";
}
// An undefined-behaviour report lets the process go on, so that one run collects them all; the
// report file fails the run.
VLM_SANITIZER_EXPORT const char* __ubsan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/asan:print_stacktrace=1:halt_on_error=0";
}
#endif

#if defined(VLM_SANITIZE_THREAD)
// The longest history a thread keeps: with the default, the stack of the earlier access of a race
// is often lost by the time of the report, and a suppression by function name cannot match it. A
// report does not change the process's exit code: scripts/sanitize reads the reports afterwards and
// tells those that lie wholly inside a library built without the sanitizer from the others.
VLM_SANITIZER_EXPORT const char* __tsan_default_options(void) {
  return "log_path=" VLM_SANITIZER_REPORTS "/tsan:suppressions=" VLM_SANITIZER_DIR "/races.supp"
         ":print_suppressions=0:second_deadlock_stack=1:halt_on_error=0:history_size=7:exitcode=0";
}
#endif
