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
#include "server/hangup_watch.h"
#include "server/listener.h"
#include "server/worker_pool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// Probes can hang for ever (a statfs on a dead NFS server, a manager that
// never answers), so the threads they may hold are bounded; requests beyond
// the bound wait for a free one.
constexpr std::size_t kMaxProbeThreads = 32;
// The most of them the requests of one client address hold at once. Each
// probe asks the service manager for its every unit, and the manager answers
// one call at a time: a client asking without pause on many connections
// keeps as many calls in front of the manager as it holds threads, and
// another client's call, even when it takes the next free thread, waits
// behind all of them. Four keep a flood from one address to a wait of a few
// calls for everyone else while the flood is answered as fast as with more
// (docs/reliability.md, section 13, has the figures that chose it); four
// probes at once are far more than monitors behind one address ask for.
constexpr std::size_t kMostProbeThreadsPerClient = 4;
// Descriptors a running probe may hold at once: a bus link and a file.
constexpr std::size_t kProbeDescriptors = 2;
// How long the probes go without work before freed memory is given back.
constexpr auto kQuietAfter = 1s;

// How the pool gets back to starting threads after the system refused one,
// even with no worker left: retry runs on the loop once pause has passed.
void retry_on_loop(asio::io_context& loop, std::chrono::milliseconds pause,
                   std::function<void()> retry) {
  asio::post(loop, [&loop, pause, retry = std::move(retry)]() mutable {
    auto timer = std::make_shared<Timer>(loop.get_executor(), pause);
    timer->async_wait([timer, retry = std::move(retry)](const beast::error_code&) { retry(); });
  });
}

}  // namespace

beast::error_code serve(std::uint16_t port) {
  // Worker threads stuck in a probe may still hand an answer to the loop
  // while the process ends, so the loop and the pool are never destroyed.
  // Only this thread touches sockets and timers; the workers only post to
  // the loop, so the reactor's per-socket locking can go.
  static auto& loop = *new asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  // main keeps freed memory in the process while answers come; once the
  // probes have had nothing to do for a while it goes back to the kernel.
  static auto& workers = *new WorkerPool({
      .max_threads = kMaxProbeThreads,
      .max_per_client = kMostProbeThreadsPerClient,
      .quiet_after = kQuietAfter,
      .on_quiet = [] { ::malloc_trim(0); },
      .retry_later =
          [](std::chrono::milliseconds pause, std::function<void()> retry) {
            retry_on_loop(loop, pause, std::move(retry));
          },
  });

  Acceptor acceptor(loop);
  if (beast::error_code ec = listen_on(acceptor, port)) return ec;
  // Made before the budget is worked out, which counts the descriptors the
  // process holds by then: after this one, each connection holds one.
  static PeerWatches watches(loop.get_executor());
  static ConnectionBudget budget(connection_budget(kProbeDescriptors * kMaxProbeThreads));
  // Connections that go free memory that probe work alone would never give
  // back: a flood of clients that leave is followed by a trim too.
  static Timer give_back(loop.get_executor());
  static bool give_back_pending = false;
  budget.after_close = [] {
    if (give_back_pending) return;
    give_back_pending = true;
    give_back.expires_after(kQuietAfter);
    give_back.async_wait([](const beast::error_code&) {
      give_back_pending = false;
      ::malloc_trim(0);
    });
  };
  static EndedClients ended;
  static const ProbeService service{.workers = workers, .ended = ended, .watches = watches};
  beast::error_code failure;
  asio::co_spawn(
      loop,
      accept_connections(acceptor, budget,
                         [](Socket socket, ConnectionSlot slot) {
                           asio::co_spawn(
                               loop, serve_connection(std::move(socket), std::move(slot), service),
                               asio::detached);
                         }),
      [&failure](const std::exception_ptr& thrown, beast::error_code ec) {
        failure = thrown ? make_error_code(boost::system::errc::io_error) : ec;
        loop.stop();
      });
  loop.run();
  return failure;
}
