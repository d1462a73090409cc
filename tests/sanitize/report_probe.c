// A program that does one of the things a sanitizer reports, built by check_report_files.sh with
// the sanitized builds' options (cmake/sanitize/defaults.c), so that its processes can be made to
// write their reports at one pid, to fork where a report's write holds the runtime's lock, or to
// write under a report path of the caller's.
//   report_probe WHAT               does WHAT
//   report_probe --forked WHAT NEXT forks a child that does WHAT, then one that does NEXT at the
//                                   same pid, which it hands to the kernel as the next one of its
//                                   pid namespace (/proc/sys/kernel/ns_last_pid: the namespace's
//                                   own /proc, and the right to write it there)
//   report_probe --late-forked WHAT NEXT
//                                   starts the undefined-behaviour runtime of the address build (a
//                                   signed overflow that the process goes on after), then does as
//                                   --forked
//   report_probe --exec WHAT NEXT   does WHAT, then executes itself, at the same pid, to do NEXT
//   report_probe --environment ENTRY... -- ARGUMENT...
//                                   executes itself with ARGUMENT... and its environment with each
//                                   ENTRY ("NAME=value") added after it, a name that is there already
//                                   included: the environment then holds it twice
//   report_probe --child WHAT       forks a child that does WHAT and waits for it
//   report_probe --held-write beside|in_handler
//                                   holds a thread inside a write of the runtime's (a stack trace
//                                   written into a full pipe, the runtime's lock on its report file
//                                   taken), and forks a child that only exits: from another thread
//                                   (beside), or from a signal handler on the held thread itself
//                                   (in_handler). Fails when the child has not ended within
//                                   kChildBound.
// WHAT: race_first, race_second (the thread build), overflow, leak, leak_checked_now (reported at
// once, the process going on), trace_overflow_leak (a stack trace, then a signed overflow, which a
// build that lets the process go on after it reports, then a leak), and signed_overflow,
// division_by_zero (the undefined-behaviour checks of the address build).
#define _GNU_SOURCE
#include <errno.h>
#include <linux/futex.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>
#if defined(VLM_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

enum { kUsage = 2, kNoSamePid = 3, kChildHung = 4, kNoHeldWrite = 5 };
// How long a child that only exits may take, and how long the held thread may take to be seen
// inside its write: both happen at once when nothing stops them.
enum { kChildBoundSeconds = 30, kHeldWriteBoundSeconds = 30 };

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

// The two accesses of a race, one in a thread of its own, the other in the main thread once the
// first is made, and while its thread is still there: a hand-over that the thread sanitizer does
// not see (a futex called directly, a flag read and written as relaxed atomics), so that it
// reports the race every time. Left to their threads' timing, the two were reported in 296 runs
// of 300.
static int first_made;
static int second_made;

static void hand_over(int* flag) {
  __atomic_store_n(flag, 1, __ATOMIC_RELAXED);
  syscall(SYS_futex, flag, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static void await_hand_over(int* flag) {
  while (!__atomic_load_n(flag, __ATOMIC_RELAXED)) syscall(SYS_futex, flag, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
}

static void* (*first_access)(void*);
static void* make_the_first_access(void* unused) {
  first_access(NULL);
  hand_over(&first_made);
  await_hand_over(&second_made);
  return unused;
}

static int race(void* (*access)(void*)) {
  first_access = access;
  pthread_t thread;
  const int failed = pthread_create(&thread, NULL, make_the_first_access, NULL);
  if (failed != 0) {
    fprintf(stderr, "report_probe: cannot start a thread: %s\n", strerror(failed));
    return kUsage;
  }
  await_hand_over(&first_made);
  access(NULL);
  hand_over(&second_made);
  pthread_join(thread, NULL);
  return 0;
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
    return race(race_first);
  } else if (strcmp(what, "race_second") == 0) {
    return race(race_second);
  } else if (strcmp(what, "overflow") == 0) {
    overflow();
  } else if (strcmp(what, "leak") == 0) {
    leak();
#if defined(VLM_SANITIZE_ADDRESS)
  } else if (strcmp(what, "leak_checked_now") == 0) {
    leak();
    __lsan_do_recoverable_leak_check();
  } else if (strcmp(what, "trace_overflow_leak") == 0) {
    __sanitizer_print_stack_trace();
    printf("%d\n", largest + 1);
    leak();
#endif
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

static int forked_at_one_pid(const char* what, const char* next) {
  const pid_t first = forked(what);
  FILE* last_pid = fopen("/proc/sys/kernel/ns_last_pid", "w");
  int chosen = first > 0 && last_pid != NULL && fprintf(last_pid, "%d", first - 1) > 0;
  if (last_pid != NULL && fclose(last_pid) != 0) chosen = 0;
  if (!chosen) {
    perror("report_probe: the next pid cannot be chosen");
    return kNoSamePid;
  }
  const pid_t second = forked(next);
  if (second != first) {
    fprintf(stderr, "report_probe: the second child got pid %d, not the first's %d\n", second, first);
    return kNoSamePid;
  }
  printf("both children at pid %d\n", first);
  return 0;
}

static int executed_with_entries(char* self, int count, char** arguments) {
  int entries = 0;
  while (entries < count && strcmp(arguments[entries], "--") != 0) ++entries;
  if (entries == count) return kUsage;
  extern char** environ;
  int inherited = 0;
  while (environ[inherited] != NULL) ++inherited;
  char** environment = calloc((size_t)(inherited + entries + 1), sizeof *environment);
  char** argv = calloc((size_t)(count - entries + 1), sizeof *argv);
  if (environment == NULL || argv == NULL) return kUsage;
  memcpy(environment, environ, (size_t)inherited * sizeof *environment);
  memcpy(environment + inherited, arguments, (size_t)entries * sizeof *environment);
  argv[0] = self;
  memcpy(argv + 1, arguments + entries + 1, (size_t)(count - entries - 1) * sizeof *argv);
  execve("/proc/self/exe", argv, environment);
  perror("report_probe: cannot execute itself");
  return kUsage;
}

static int executed_again(char* self, const char* what, char* next) {
  const int status = misbehave(what);
  if (status != 0) return status;
  char* argv[] = {self, next, NULL};
  execv("/proc/self/exe", argv);
  perror("report_probe: cannot execute itself");
  return kUsage;
}

// The held write: the runtime's reports go into a pipe that is full, and a thread writes a stack
// trace into it.
static int held_pipe[2];
static sem_t writer_started;
static sem_t forked_in_handler;
static volatile pid_t writer_tid;
static volatile pid_t handler_child;

static void* write_a_stack_trace(void* unused) {
  writer_tid = (pid_t)syscall(SYS_gettid);
  sem_post(&writer_started);
  __sanitizer_print_stack_trace();
  return unused;
}

// On the held thread, inside the runtime's write.
static void fork_in_handler(int signal_number) {
  (void)signal_number;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  handler_child = child;
  sem_post(&forked_in_handler);
}

static struct timespec bound_from_now(int seconds) {
  struct timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec += seconds;
  return at;
}

static int fill_the_pipe(void) {
  if (pipe(held_pipe) != 0) return -1;
  fcntl(held_pipe[1], F_SETPIPE_SZ, 4096);
  const int flags = fcntl(held_pipe[1], F_GETFL);
  if (fcntl(held_pipe[1], F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  static const char block[512] = {0};
  while (write(held_pipe[1], block, sizeof block) > 0) {
  }
  if (errno != EAGAIN) return -1;
  return fcntl(held_pipe[1], F_SETFL, flags);
}

// Whether the kernel shows the thread inside a write(2) to the held pipe: /proc's syscall line of
// the thread, "<number> <first argument> ...".
static int inside_the_write(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
  FILE* line = fopen(path, "r");
  if (line == NULL) return 0;
  long number = -1;
  unsigned long descriptor = 0;
  const int read = fscanf(line, "%ld 0x%lx", &number, &descriptor);
  fclose(line);
  return read == 2 && number == SYS_write && descriptor == (unsigned long)held_pipe[1];
}

// Waits until the thread is inside the write, which does not return while the pipe is full.
static int await_the_held_write(pid_t tid) {
  const time_t until = time(NULL) + kHeldWriteBoundSeconds;
  while (!inside_the_write(tid)) {
    if (time(NULL) > until) return -1;
    sched_yield();
  }
  return 0;
}

// Waits for the child's end, at most kChildBoundSeconds: a child still there then is killed.
static int await_the_child(pid_t child) {
  const int handle = (int)syscall(SYS_pidfd_open, child, 0);
  if (handle < 0) {
    perror("report_probe: pidfd_open");
    return kUsage;
  }
  struct pollfd ended = {.fd = handle, .events = POLLIN};
  const int ready = poll(&ended, 1, kChildBoundSeconds * 1000);
  close(handle);
  if (ready != 1) {
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    fprintf(stderr, "report_probe: the forked child, which only exits, has not ended within %d s\n", kChildBoundSeconds);
    return kChildHung;
  }
  waitpid(child, NULL, 0);
  return 0;
}

static int fork_beside_a_held_write(const char* where) {
  const int in_handler = strcmp(where, "in_handler") == 0;
  if (!in_handler && strcmp(where, "beside") != 0) {
    fprintf(stderr, "report_probe: no such place to fork from: %s\n", where);
    return kUsage;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = fork_in_handler;
  sigaction(SIGUSR1, &action, NULL);
  sem_init(&writer_started, 0, 0);
  sem_init(&forked_in_handler, 0, 0);
  if (fill_the_pipe() != 0) {
    perror("report_probe: cannot fill a pipe");
    return kUsage;
  }
  __sanitizer_set_report_fd((void*)(long)held_pipe[1]);

  pthread_t writer;
  pthread_create(&writer, NULL, write_a_stack_trace, NULL);
  sem_wait(&writer_started);
  if (await_the_held_write(writer_tid) != 0) {
    fprintf(stderr, "report_probe: the thread was not seen inside its write within %d s\n", kHeldWriteBoundSeconds);
    return kNoHeldWrite;
  }

  pid_t child;
  if (in_handler) {
    pthread_kill(writer, SIGUSR1);
    const struct timespec until = bound_from_now(kChildBoundSeconds);
    if (sem_timedwait(&forked_in_handler, &until) != 0) {
      fprintf(stderr, "report_probe: the signal handler has not forked within %d s\n", kChildBoundSeconds);
      return kChildHung;
    }
    child = handler_child;
  } else {
    child = fork();
    if (child == 0) _exit(0);
  }
  if (child < 0) {
    perror("report_probe: fork");
    return kUsage;
  }
  const int status = await_the_child(child);
  // The held write fails once the pipe has no reader, and the thread ends.
  close(held_pipe[0]);
  pthread_join(writer, NULL);
  if (status == 0) printf("the forked child ended\n");
  return status;
}

int main(int argc, char** argv) {
  if (argc == 2) return misbehave(argv[1]);
  if (argc == 4 && strcmp(argv[1], "--forked") == 0) return forked_at_one_pid(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "--late-forked") == 0) {
    misbehave("signed_overflow");
    return forked_at_one_pid(argv[2], argv[3]);
  }
  if (argc == 4 && strcmp(argv[1], "--exec") == 0) return executed_again(argv[0], argv[2], argv[3]);
  if (argc > 2 && strcmp(argv[1], "--environment") == 0) return executed_with_entries(argv[0], argc - 2, argv + 2);
  if (argc == 3 && strcmp(argv[1], "--child") == 0) {
    const pid_t child = forked(argv[2]);
    return child > 0 ? 0 : kUsage;
  }
  if (argc == 3 && strcmp(argv[1], "--held-write") == 0) return fork_beside_a_held_write(argv[2]);
  fprintf(stderr,
          "usage: report_probe WHAT | --forked WHAT NEXT | --late-forked WHAT NEXT | --exec WHAT NEXT | --environment "
          "ENTRY... -- ARGUMENT... | --child WHAT | --held-write beside|in_handler\n");
  return kUsage;
}
