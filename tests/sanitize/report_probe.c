// A program that does one of the things a sanitizer reports, built by check_report_files.sh with
// the sanitized builds' options (cmake/sanitize/defaults.c), so that two processes of it can be
// made to write their reports at one pid.
//   report_probe WHAT               does WHAT
//   report_probe --forked WHAT NEXT forks a child that does WHAT, then one that does NEXT at the
//                                   same pid, which it hands to the kernel as the next one of its
//                                   pid namespace (/proc/sys/kernel/ns_last_pid: the namespace's
//                                   own /proc, and the right to write it there)
// WHAT: race_first, race_second (the thread build), overflow, leak (the address build),
// signed_overflow, division_by_zero (the undefined-behaviour checks of the address build).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kUsage = 2, kNoSamePid = 3 };

static int shared;
static volatile int four = 4;
static volatile int largest = 2147483647;
static volatile int nothing = 0;

__attribute__((noinline)) static void* race_first(void* unused) {
  shared++;
  return unused;
}
__attribute__((noinline)) static void* race_second(void* unused) {
  shared += 2;
  return unused;
}

static void race(void* (*access)(void*)) {
  pthread_t thread;
  pthread_create(&thread, NULL, access, NULL);
  access(NULL);
  pthread_join(thread, NULL);
}

__attribute__((noinline)) static void overflow(void) {
  volatile char* block = malloc((size_t)four);
  block[four] = 1;
  free((void*)block);
}

__attribute__((noinline)) static void leak(void) {
  void* volatile block = malloc(40);
  block = NULL;
}

static int misbehave(const char* what) {
  if (strcmp(what, "race_first") == 0) {
    race(race_first);
  } else if (strcmp(what, "race_second") == 0) {
    race(race_second);
  } else if (strcmp(what, "overflow") == 0) {
    overflow();
  } else if (strcmp(what, "leak") == 0) {
    leak();
  } else if (strcmp(what, "signed_overflow") == 0) {
    printf("%d\n", largest + 1);
  } else if (strcmp(what, "division_by_zero") == 0) {
    printf("%d\n", largest / nothing);
  } else {
    fprintf(stderr, "report_probe: no such thing to do: %s\n", what);
    return kUsage;
  }
  return 0;
}

static pid_t forked(const char* what) {
  const pid_t child = fork();
  if (child == 0) exit(misbehave(what));
  if (child > 0) waitpid(child, NULL, 0);
  return child;
}

int main(int argc, char** argv) {
  if (argc == 2) return misbehave(argv[1]);
  if (argc != 4 || strcmp(argv[1], "--forked") != 0) {
    fprintf(stderr, "usage: report_probe WHAT | report_probe --forked WHAT NEXT\n");
    return kUsage;
  }
  const pid_t first = forked(argv[2]);
  FILE* last_pid = fopen("/proc/sys/kernel/ns_last_pid", "w");
  int chosen = first > 0 && last_pid != NULL && fprintf(last_pid, "%d", first - 1) > 0;
  if (last_pid != NULL && fclose(last_pid) != 0) chosen = 0;
  if (!chosen) {
    perror("report_probe: the next pid cannot be chosen");
    return kNoSamePid;
  }
  const pid_t second = forked(argv[3]);
  if (second != first) {
    fprintf(stderr, "report_probe: the second child got pid %d, not the first's %d\n", second, first);
    return kNoSamePid;
  }
  printf("both children at pid %d\n", first);
  return 0;
}
