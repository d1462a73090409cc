// A preloaded shim for the start-up benchmark: every fsync and fdatasync of the process waits
// VLM_BENCH_SYNC_DELAY_MS first (a slow card or a spinning disk) and is counted, in total, on the
// main thread, and for files whose name ends in "-wal". vlm_bench_sync_counts() answers the counts.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

struct vlm_bench_sync_counts_t {
  long total;
  long datasyncs;
  long main_thread;
  long log_file;
};

static atomic_long total_syncs;
static atomic_long data_syncs;
static atomic_long main_thread_syncs;
static atomic_long log_file_syncs;

static void before_sync(int fd, int data_only) {
  atomic_fetch_add(&total_syncs, 1);
  if (data_only) atomic_fetch_add(&data_syncs, 1);
  if (gettid() == getpid()) atomic_fetch_add(&main_thread_syncs, 1);
  char link[64];
  char name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, name, sizeof name - 1);
  if (length > 4 && memcmp(name + length - 4, "-wal", 4) == 0) atomic_fetch_add(&log_file_syncs, 1);
  const char* delay = getenv("VLM_BENCH_SYNC_DELAY_MS");
  const long ms = delay ? atol(delay) : 0;
  if (ms > 0) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
}

typedef int (*sync_call)(int);

// The next definition of `name` after this library's. dlsym answers an object pointer; C converts
// it to a function pointer only through a union.
static sync_call next_sync(const char* name) {
  union {
    void* object;
    sync_call function;
  } symbol = {dlsym(RTLD_NEXT, name)};
  return symbol.function;
}

int fsync(int fd) {
  static sync_call real;
  if (!real) real = next_sync("fsync");
  before_sync(fd, 0);
  return real(fd);
}

int fdatasync(int fd) {
  static sync_call real;
  if (!real) real = next_sync("fdatasync");
  before_sync(fd, 1);
  return real(fd);
}

struct vlm_bench_sync_counts_t vlm_bench_sync_counts(void) {
  struct vlm_bench_sync_counts_t counts = {atomic_load(&total_syncs), atomic_load(&data_syncs),
                                           atomic_load(&main_thread_syncs), atomic_load(&log_file_syncs)};
  return counts;
}
