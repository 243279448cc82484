#include <dbus/dbus.h>
#include <malloc.h>

#include <csignal>

#include "server.h"

int main() {
  // glibc gives every thread that allocates a memory pool of its own, and
  // each worker keeps about a megabyte of freed reply buffers in its pool.
  // The workers spend their time waiting on the host, not in malloc, so one
  // pool for all costs nothing and keeps the daemon small.
  mallopt(M_ARENA_MAX, 1);
  // A client that hangs up mid-answer must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  // libdbus sets up its locks on first use; done here, before any worker
  // thread exists, two first uses cannot race.
  dbus_threads_init_default();
  serve(kHealthPort);
  return 0;
}
