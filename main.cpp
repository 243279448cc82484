#include <dbus/dbus.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/listener.h"
#include "server/server.h"

namespace {

// Allocations up to this size come from the heap, and this much free memory
// may stay at its top while answers come: the largest mmap threshold glibc
// accepts, and many times the ListUnits reply of a large host
// (bench/README.md has the sizes).
constexpr int kKeptAllocationBytes = 32 << 20;

// glibc's per-thread caches of small freed blocks, off. Each thread that
// frees keeps a few blocks of every small size for itself, outside the pool
// that malloc_trim gives back. Over the loop and every worker the blocks
// kept are whichever each thread freed last, strewn over the heap, so after
// each burst of clients the quiet daemon held more pages than after the one
// before (docs/reliability.md, "Memory after churn"). Without them what
// stays is what is still in use, which follows the most connections and
// probes met at once. glibc reads the setting only from its environment,
// at start.
constexpr std::string_view kTunablesVariable = "GLIBC_TUNABLES";
constexpr std::string_view kNoThreadCache = "glibc.malloc.tcache_count=0";

bool thread_cache_off(std::string_view tunables) {
  for (std::size_t start = 0; start <= tunables.size();) {
    std::size_t end = std::min(tunables.find(':', start), tunables.size());
    if (tunables.substr(start, end - start) == kNoThreadCache) return true;
    start = end + 1;
  }
  return false;
}

// Starts the daemon again, in the same process, with the caches off, unless
// they are off already. A process started with raised privileges has the
// variable erased by glibc, so it runs on with them instead of starting
// over for ever; so does one that cannot be started again.
void without_thread_cache(char** argv) {
  const char* tunables = std::getenv(kTunablesVariable.data());
  if (tunables != nullptr && thread_cache_off(tunables)) return;
  if (::getauxval(AT_SECURE) != 0) return;
  std::string value = tunables != nullptr && tunables[0] != '\0'
                          ? std::string(tunables) + ":" + std::string(kNoThreadCache)
                          : std::string(kNoThreadCache);
  // The binary's own path, not /proc/self/exe: under valgrind that is the
  // tool's, which valgrind shows as the program's only when read.
  std::array<char, PATH_MAX> path{};
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return;
  if (::setenv(kTunablesVariable.data(), value.c_str(), 1) != 0) return;
  ::execv(path.data(), argv);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  without_thread_cache(argv);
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
  // Serving ends only when the listener cannot be opened or fails. That is
  // a failure, and systemd and whoever started the daemon by hand are told
  // so, with the reason.
  boost::system::error_code failure = serve(kHealthPort);
  std::fprintf(stderr, "tessaryn-health: cannot listen on port %u: %s\n",
               static_cast<unsigned>(kHealthPort), failure.message().c_str());
  return 1;
}
