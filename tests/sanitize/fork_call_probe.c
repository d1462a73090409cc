// What a forked child of a sanitized program calls of the functions that the runtimes intercept
// before the fork returns in it, while the runtime has not yet set the child up: the build's fork
// handler (cmake/sanitize/defaults.c) must make the kernel's calls alone. Built by
// check_report_files.sh as the sanitized builds build every executable.
//
// The program defines those functions itself, as the runtimes do: the dynamic linker binds every
// call of them that the executable makes, the build's defaults.c among it, to these, which count the
// calls made in a process other than the one that is about to fork. The program first writes a stack
// trace, so that a report file of the program's start lies in the report folder and the handler
// reads its name, then forks a child, which reports how many calls it made before fork returned in
// it. Exits 0 when it made none, 1 when it made some (each function's count on standard error).
#define _GNU_SOURCE
#include <stddef.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

enum { kMadeCalls = 1, kUsage = 2 };

// The counting functions, each a plain loop that the compiler must not turn into a call of itself,
// and that no sanitizer instruments.
#define VLM_COUNTING                                                                                                    \
  __attribute__((no_sanitize("address", "thread", "undefined"), optimize("no-tree-loop-distribute-patterns"), noinline, \
                 used))

enum counted {
  kStrlen,
  kStrnlen,
  kMemchr,
  kRawmemchr,
  kMemcmp,
  kBcmp,
  kMemcpy,
  kMemmove,
  kMemset,
  kStrchr,
  kStrcmp,
  kCounted
};
static const char* const counted_names[kCounted] = {"strlen", "strnlen", "memchr", "rawmemchr", "memcmp", "bcmp",
                                                    "memcpy", "memmove", "memset", "strchr",    "strcmp"};
static long calls[kCounted];
// The pid of the process about to fork; 0 before.
static long forking_pid;

VLM_COUNTING static void count(enum counted function) {
  if (forking_pid != 0 && syscall(SYS_getpid) != forking_pid) __atomic_add_fetch(&calls[function], 1, __ATOMIC_RELAXED);
}

VLM_COUNTING size_t strlen(const char* text) {
  count(kStrlen);
  size_t length = 0;
  while (((const volatile char*)text)[length] != '\0') ++length;
  return length;
}

VLM_COUNTING size_t strnlen(const char* text, size_t most) {
  count(kStrnlen);
  size_t length = 0;
  while (length < most && ((const volatile char*)text)[length] != '\0') ++length;
  return length;
}

VLM_COUNTING void* memchr(const void* memory, int byte, size_t size) {
  count(kMemchr);
  const volatile unsigned char* at = memory;
  for (size_t i = 0; i < size; ++i) {
    if (at[i] == (unsigned char)byte) return (void*)(at + i);
  }
  return NULL;
}

VLM_COUNTING void* rawmemchr(const void* memory, int byte) {
  count(kRawmemchr);
  const volatile unsigned char* at = memory;
  while (*at != (unsigned char)byte) ++at;
  return (void*)at;
}

VLM_COUNTING static int compare(const void* left, const void* right, size_t size) {
  const volatile unsigned char* a = left;
  const volatile unsigned char* b = right;
  for (size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

VLM_COUNTING int memcmp(const void* left, const void* right, size_t size) {
  count(kMemcmp);
  return compare(left, right, size);
}

VLM_COUNTING int bcmp(const void* left, const void* right, size_t size) {
  count(kBcmp);
  return compare(left, right, size);
}

VLM_COUNTING static void* copy(void* to, const void* from, size_t size) {
  volatile unsigned char* out = to;
  const volatile unsigned char* in = from;
  if (out < in) {
    for (size_t i = 0; i < size; ++i) out[i] = in[i];
  } else {
    for (size_t i = size; i > 0; --i) out[i - 1] = in[i - 1];
  }
  return to;
}

VLM_COUNTING void* memcpy(void* to, const void* from, size_t size) {
  count(kMemcpy);
  return copy(to, from, size);
}

VLM_COUNTING void* memmove(void* to, const void* from, size_t size) {
  count(kMemmove);
  return copy(to, from, size);
}

VLM_COUNTING void* memset(void* to, int byte, size_t size) {
  count(kMemset);
  volatile unsigned char* out = to;
  for (size_t i = 0; i < size; ++i) out[i] = (unsigned char)byte;
  return to;
}

VLM_COUNTING char* strchr(const char* text, int byte) {
  count(kStrchr);
  const volatile char* at = text;
  for (;; ++at) {
    if (*at == (char)byte) return (char*)at;
    if (*at == '\0') return NULL;
  }
}

VLM_COUNTING int strcmp(const char* left, const char* right) {
  count(kStrcmp);
  const volatile unsigned char* a = (const volatile unsigned char*)left;
  const volatile unsigned char* b = (const volatile unsigned char*)right;
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b ? 0 : *a < *b ? -1 : 1;
}

int main(void) {
  // A report file of the program's start, in the report folder.
  __sanitizer_print_stack_trace();
  forking_pid = syscall(SYS_getpid);
  const pid_t child = fork();
  if (child == 0) {
    // Read before anything else runs in the child.
    long made[kCounted];
    long all = 0;
    for (int function = 0; function < kCounted; ++function) all += made[function] = calls[function];
    for (int function = 0; function < kCounted; ++function) {
      if (made[function] != 0) {
        fprintf(stderr, "fork_call_probe: the child called %s %ld times in its fork\n", counted_names[function],
                made[function]);
      }
    }
    _exit(all == 0 ? 0 : kMadeCalls);
  }
  forking_pid = 0;
  if (child < 0) {
    perror("fork_call_probe: fork");
    return kUsage;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    fprintf(stderr, "fork_call_probe: the child did not exit\n");
    return kUsage;
  }
  if (WEXITSTATUS(status) == 0) printf("the forked child called none of them in its fork\n");
  return WEXITSTATUS(status);
}
