#include <dbus/dbus.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "server/listener.h"
#include "server/server.h"

namespace {

// Allocations up to this size come from the heap, and this much free memory
// may stay at its top while answers come: the largest mmap threshold glibc
// accepts, and many times the ListUnits reply of a large host
// (bench/README.md has the sizes).
constexpr int kKeptAllocationBytes = 32 << 20;

}  // namespace

int main() {
  // glibc gives every thread that allocates a memory pool of its own, and
  // each worker keeps its freed reply buffers in its pool. The workers spend
  // their time waiting on the host, not in malloc, so one pool for all costs
  // nothing and keeps the daemon small.
  mallopt(M_ARENA_MAX, 1);
  // By default glibc hands large buffers back to the kernel as soon as they
  // are freed, so every answer faulted in the pages of its ListUnits reply
  // afresh, which took most of the daemon's CPU time on a large host.
  // Freed memory stays while answers come; the server gives it back once
  // the probes have been idle for a while (kQuietAfter in server/give_back.h).
  mallopt(M_MMAP_THRESHOLD, kKeptAllocationBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptAllocationBytes);
  // A client that hangs up mid-answer must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  // libdbus sets up its locks on first use; done here, before any worker
  // thread exists, two first uses cannot race.
  dbus_threads_init_default();
  Daemon daemon(kHealthPort);
  // Serving ends only when the listener cannot be opened or fails. That is
  // a failure, and systemd and whoever started the daemon by hand are told
  // so, with the reason.
  boost::system::error_code failure = daemon.run();
  std::fprintf(stderr, "tessaryn-health: cannot listen on port %u: %s\n",
               static_cast<unsigned>(kHealthPort), failure.message().c_str());
  // Worker threads stuck in a probe may still hand an answer to the loop
  // while the process ends, so the process ends here, with the daemon's
  // parts left as they are, rather than by returning, which would destroy
  // them under those threads.
  std::exit(EXIT_FAILURE);
}
