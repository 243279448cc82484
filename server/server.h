#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "server/asio_types.h"
#include "server/connection_budget.h"
#include "server/give_back.h"
#include "server/hangup_watch.h"
#include "server/peer_watch.h"
#include "server/serving_context.h"
#include "server/worker_pool.h"

inline constexpr std::uint16_t kHealthPort = 9199;

// The daemon: serves HTTP on port on every local address (IPv6 and IPv4 on
// one socket, IPv4 alone where the host has no IPv6). "/health" is answered
// by health() on a worker thread, any other path at once with 404. Its
// parts are made in the order of the members, each needing those above it:
// the event loop, the memory give-back, the worker pool, the listening
// socket, the peer watches, the connection budget, the ended clients and
// the serving context. Only the loop's thread touches sockets and timers;
// the workers only post to the loop, so the reactor's per-socket locking
// can go. main makes the one Daemon and runs it.
class Daemon {
 public:
  explicit Daemon(std::uint16_t port);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs the loop until the listener cannot be opened or fails; the error
  // it failed with. Worker threads stuck in a probe may still hand an
  // answer to the loop afterwards, so the process ends without destroying
  // the Daemon (main).
  boost::system::error_code run();

 private:
  // Runs the loop until it is stopped: for quiet (give_back_) or for good.
  void run_until_stopped();
  // How the pool gets back to starting threads after the system refused
  // one, even with no worker left: retry runs on the loop once pause has
  // passed.
  void retry_on_loop(std::chrono::milliseconds pause, std::function<void()> retry);

  boost::asio::io_context loop_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // main keeps freed memory in the process while answers come; once probe
  // work and connections have gone quiet for a while it goes back to the
  // kernel.
  MemoryGiveBack give_back_;
  WorkerPool workers_;
  Acceptor acceptor_{loop_};
  boost::system::error_code listen_failure_;
  // Made before the budget is worked out, which counts the descriptors the
  // process holds by then: after these, each connection holds one.
  PeerWatches watches_{loop_.get_executor()};
  ConnectionBudget budget_;
  EndedClients ended_;
  const ServingContext context_{
      .workers = workers_, .ended = ended_, .watches = watches_, .give_back = &give_back_};
};
