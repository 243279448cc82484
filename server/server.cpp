#include "server/server.h"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "server/listener.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Probes can hang for ever (a statfs on a dead NFS server, a manager that
// never answers), so the threads they may hold are bounded; requests beyond
// the bound wait for a free one.
constexpr std::size_t kMaxProbeThreads = 32;
// The most of them the requests of one client hold at once. Each probe asks
// the service manager for its every unit, and the manager answers one call
// at a time: a client asking without pause on many connections keeps as
// many calls in front of the manager as it holds threads, and another
// client's call, even when it takes the next free thread, waits behind all
// of them. This bound keeps a flood from one client to a wait of a few
// calls for everyone else while the flood is answered as fast as with more,
// and is far more probes at once than monitors behind one address ask for
// (docs/reliability.md has the runs that chose it).
constexpr std::size_t kMostProbeThreadsPerClient = 4;
// The most requests of one client that wait for one of its threads. A
// request beyond them is refused and its connection closed, so that a
// client asking on ever more connections holds no more places waiting than
// this, and the places it would take stay free for other clients: at the
// shipped limit of 16,384 places, one client waits on at most 512. Twice
// the clients that ended their side the daemon keeps (kMostEndedKept),
// whose own rule then decides which of those go, so that it holds for one
// address too; and far more than the monitors behind one address ask at
// once (docs/reliability.md, "Each client's waiting probes bounded").
constexpr std::size_t kMostQueuedProbesPerClient = 2 * kMostEndedKept;
// A probe thread left without work this long ends, and what glibc keeps of
// the memory it freed (its per-thread cache of small blocks) goes back to
// the one pool, which the give-back (kQuietAfter, a little later) then
// hands to the kernel. A monitor asking every few seconds costs a thread's
// start per answer, a few tens of microseconds of the millisecond a probe
// takes; a burst keeps its threads while it lasts.
constexpr std::chrono::milliseconds kIdleProbeThreadEndsAfter{500};
// Descriptors a running probe may hold at once: a bus link and a file.
constexpr std::size_t kProbeDescriptors = 2;

}  // namespace

Daemon::Daemon(std::uint16_t port)
    : give_back_(loop_.get_executor(), kQuietAfter, [this] { loop_.stop(); }),
      workers_({
          .max_threads = kMaxProbeThreads,
          .max_per_client = kMostProbeThreadsPerClient,
          .max_queued_per_client = kMostQueuedProbesPerClient,
          .idle_ends_after = kIdleProbeThreadEndsAfter,
          .retry_later =
              [this](std::chrono::milliseconds pause, std::function<void()> retry) {
                retry_on_loop(pause, std::move(retry));
              },
      }),
      listen_failure_(listen_on(acceptor_, port)),
      budget_(connection_budget(kProbeDescriptors * kMaxProbeThreads)) {
  budget_.after_close = [this] { give_back_.note_work(); };
}

beast::error_code Daemon::run() {
  if (listen_failure_) return listen_failure_;
  std::optional<beast::error_code> failure;
  asio::co_spawn(loop_, accept_connections(acceptor_, budget_, context_),
                 [this, &failure](const std::exception_ptr& thrown, beast::error_code ec) {
                   failure = thrown ? make_error_code(boost::system::errc::io_error) : ec;
                   loop_.stop();
                 });
  // The loop stops when it has been quiet for kQuietAfter (give_back_), and
  // the memory freed meanwhile goes back to the kernel. glibc keeps a cache
  // of small freed blocks for each thread, which malloc_trim cannot touch
  // and which a thread's end gives back to the pool; so the loop runs on a
  // thread of its own that ends at each quiet point, as idle probe threads
  // do (docs/reliability.md, "Memory after churn without a second start").
  // The daemon starts with its one thread, until the first quiet point.
  loop_.run();
  while (!failure) {
    ::malloc_trim(0);
    loop_.restart();
    run_until_stopped();
  }
  return *failure;
}

void Daemon::run_until_stopped() {
  try {
    std::thread([this] { loop_.run(); }).join();
  } catch (const std::system_error&) {
    // No thread to be had (the task limit is reached): the loop runs here,
    // and only its cache stays.
    loop_.run();
  }
}

void Daemon::retry_on_loop(std::chrono::milliseconds pause, std::function<void()> retry) {
  asio::post(loop_, [this, pause, retry = std::move(retry)]() mutable {
    auto timer = std::make_shared<Timer>(loop_.get_executor(), pause);
    timer->async_wait([timer, retry = std::move(retry)](const beast::error_code&) { retry(); });
  });
}
