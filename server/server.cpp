#include "server/server.h"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "server/asio_types.h"
#include "server/connection.h"
#include "server/connection_budget.h"
#include "server/give_back.h"
#include "server/hangup_watch.h"
#include "server/listener.h"
#include "server/peer_watch.h"
#include "server/serving_context.h"
#include "server/worker_pool.h"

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
// Descriptors a running probe may hold at once: a bus link and a file.
constexpr std::size_t kProbeDescriptors = 2;

void give_memory_back() {
  ::malloc_trim(0);
}

// The daemon's parts, made in the order of the members: each needs those
// above it. Only the loop's thread touches sockets and timers; the workers
// only post to the loop, so the reactor's per-socket locking can go.
class Daemon {
 public:
  explicit Daemon(std::uint16_t port) : listen_failure_(listen_on(acceptor_, port)) {
    budget_.after_close = [this] { give_back_.note_work(); };
  }

  // Runs the loop until the listener fails; the error it failed with.
  beast::error_code run() {
    if (listen_failure_) return listen_failure_;
    beast::error_code failure;
    asio::co_spawn(loop_,
                   accept_connections(acceptor_, budget_,
                                      [this](Socket socket, ConnectionSlot slot) {
                                        asio::co_spawn(loop_,
                                                       serve_connection(std::move(socket),
                                                                        std::move(slot), context_),
                                                       asio::detached);
                                      }),
                   [this, &failure](const std::exception_ptr& thrown, beast::error_code ec) {
                     failure = thrown ? make_error_code(boost::system::errc::io_error) : ec;
                     loop_.stop();
                   });
    loop_.run();
    return failure;
  }

 private:
  // How the pool gets back to starting threads after the system refused
  // one, even with no worker left: retry runs on the loop once pause has
  // passed.
  void retry_on_loop(std::chrono::milliseconds pause, std::function<void()> retry) {
    asio::post(loop_, [this, pause, retry = std::move(retry)]() mutable {
      auto timer = std::make_shared<Timer>(loop_.get_executor(), pause);
      timer->async_wait([timer, retry = std::move(retry)](const beast::error_code&) { retry(); });
    });
  }

  asio::io_context loop_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // main keeps freed memory in the process while answers come; once probe
  // work and connections have gone quiet for a while it goes back to the
  // kernel.
  MemoryGiveBack give_back_{loop_.get_executor(), kQuietAfter, give_memory_back};
  WorkerPool workers_{{
      .max_threads = kMaxProbeThreads,
      .max_per_client = kMostProbeThreadsPerClient,
      .retry_later = [this](
                         std::chrono::milliseconds pause,
                         std::function<void()> retry) { retry_on_loop(pause, std::move(retry)); },
  }};
  Acceptor acceptor_{loop_};
  beast::error_code listen_failure_;
  // Made before the budget is worked out, which counts the descriptors the
  // process holds by then: after these, each connection holds one.
  PeerWatches watches_{loop_.get_executor()};
  ConnectionBudget budget_{connection_budget(kProbeDescriptors * kMaxProbeThreads)};
  EndedClients ended_;
  const ServingContext context_{
      .workers = workers_, .ended = ended_, .watches = watches_, .give_back = &give_back_};
};

}  // namespace

beast::error_code serve(std::uint16_t port) {
  // Worker threads stuck in a probe may still hand an answer to the loop
  // while the process ends, so the daemon's parts are never destroyed.
  static Daemon& daemon = *new Daemon(port);
  return daemon.run();
}
