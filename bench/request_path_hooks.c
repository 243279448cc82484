// The hooks of -finstrument-functions for bench/request_path.py, preloaded
// into a daemon built with that flag. Between SIGUSR1 (start) and SIGUSR2
// (stop) every entry and exit of an instrumented function is kept in one
// buffer: the thread, the function, the call site and which of the two it
// was. Once SIGUSR1 has turned the recording on, the file named by
// REQUEST_PATH_TRACE with ".on" after it is made, for the script to wait
// on (the signal is handled when a thread of the daemon next runs, not
// when it is sent). SIGUSR2 ends the recording and writes what was kept to
// the file named by REQUEST_PATH_TRACE; nothing before SIGUSR1 (the
// start-up, a warm-up request) is kept.
//
// The file: a header of four 64-bit words (kMagic, the main program's load
// bias, the events kept, the events lost to a full buffer), then one
// TraceEvent a kept event. Built by the script with cc, without
// -finstrument-functions.
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kEnter = 1, kExit = 2 };
static const uint64_t kMagic = 0x3168746170717274ULL;  // "trqpath1"
static const size_t kMostEvents = (size_t)1 << 22;

struct TraceEvent {
  uint64_t function;
  uint64_t call_site;
  uint32_t thread;
  uint32_t kind;  // kEnter or kExit; 0 while the slot is being written
};

static struct TraceEvent* events;
static atomic_size_t next_event;
static atomic_size_t lost_events;
static atomic_int recording;
static uint64_t load_bias;
static __thread uint32_t own_thread;
static char trace_path[4096];
static char started_path[4096 + 4];

static int find_main_program(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  // The first object listed is the program itself.
  load_bias = info->dlpi_addr;
  return 1;
}

static void write_all(int fd, const void* bytes, size_t size) {
  const char* at = bytes;
  while (size > 0) {
    ssize_t written = write(fd, at, size);
    if (written <= 0) {
      return;
    }
    at += written;
    size -= (size_t)written;
  }
}

// The handlers make only async-signal-safe calls: open, write, close.
static void on_start(int signal_number) {
  (void)signal_number;
  atomic_store(&recording, 1);
  if (started_path[0] != '\0') {
    int fd = open(started_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
    }
  }
}

static void on_stop(int signal_number) {
  (void)signal_number;
  atomic_store(&recording, 0);
  if (trace_path[0] == '\0' || events == NULL) {
    return;
  }
  int fd = open(trace_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  size_t kept = atomic_load(&next_event);
  if (kept > kMostEvents) {
    kept = kMostEvents;
  }
  uint64_t header[4] = {kMagic, load_bias, kept, atomic_load(&lost_events)};
  write_all(fd, header, sizeof header);
  write_all(fd, events, kept * sizeof *events);
  close(fd);
}

__attribute__((constructor)) static void install(void) {
  dl_iterate_phdr(find_main_program, NULL);
  const char* path = getenv("REQUEST_PATH_TRACE");
  if (path != NULL && strlen(path) < sizeof trace_path) {
    strcpy(trace_path, path);
    strcpy(started_path, path);
    strcat(started_path, ".on");
  }
  void* buffer = mmap(NULL, kMostEvents * sizeof *events, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (buffer != MAP_FAILED) {
    events = buffer;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_start;
  sigaction(SIGUSR1, &action, NULL);
  action.sa_handler = on_stop;
  sigaction(SIGUSR2, &action, NULL);
}

static void keep(void* function, void* call_site, uint32_t kind) {
  if (!atomic_load_explicit(&recording, memory_order_relaxed) || events == NULL) {
    return;
  }
  if (own_thread == 0) {
    own_thread = (uint32_t)syscall(SYS_gettid);
  }
  size_t at = atomic_fetch_add(&next_event, 1);
  if (at >= kMostEvents) {
    atomic_fetch_add(&lost_events, 1);
    return;
  }
  events[at].function = (uint64_t)(uintptr_t)function;
  events[at].call_site = (uint64_t)(uintptr_t)call_site;
  events[at].thread = own_thread;
  atomic_store_explicit((_Atomic uint32_t*)&events[at].kind, kind, memory_order_release);
}

void __cyg_profile_func_enter(void* function, void* call_site) {
  keep(function, call_site, kEnter);
}

void __cyg_profile_func_exit(void* function, void* call_site) {
  keep(function, call_site, kExit);
}
