#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "health.h"
#include "server/answer_writer.h"
#include "server/asio_types.h"

// The hang-up watch: what a connection does while its /health request waits
// for its probes, the answer in flight, and the clients that ended their
// side meanwhile.

class Connection;
class WorkerPool;

// What makes the answer to /health: health() in the daemon.
using HealthProbe = void (*)(HealthResponse& response, const RequestHeader& request);

// What a client may pipeline behind a request that waits for its probes.
inline constexpr std::size_t kPipelinedLimit = std::size_t{64} * 1024;
// A client that ends its side of the connection after its request (nc -N,
// socat, scripted checks, some load balancers) still waits for the answer,
// but one that closed altogether looks the same until the answer is
// written. So that monitors that give up while the probes hang cannot pile
// up connections, such a request is kept only for as long as a health
// checker commonly waits for its answer, and only so many at once: past the
// count, the one that has waited longest is dropped, since the newest is the
// one whose client most likely still waits. A checker that waits longer
// than that for a host whose probes take longer gets the close without an
// answer that a client that left gets.
inline constexpr std::chrono::steady_clock::duration kEndedKeptFor = std::chrono::seconds(10);
inline constexpr std::size_t kMostEndedKept = 256;

// What a watch on a socket that is not being read reports.
enum class PeerEvent { kNothing, kEndOfStream, kReset };
// What it watches for: the end of stream and a reset, or, once the end of
// stream has been seen (it stays reported for ever), a reset alone.
enum class PeerInterest { kEndOfStreamOrReset, kReset };

class PeerWatch;

// Tells when clients hang up while their sockets are not being read, for
// every connection through one epoll descriptor, itself watched by the
// loop. Linux reports the peer's end of stream as EPOLLRDHUP and a reset as
// EPOLLERR or EPOLLHUP, without a read; Asio's reactor never asks for
// EPOLLRDHUP, and reading is what a watch must not do once it holds all the
// pipelined input it may. One descriptor for all, made at start, keeps the
// count of descriptors the daemon holds at one a connection, which is what
// its connection budget counts on.
class PeerWatches {
 public:
  explicit PeerWatches(const Executor& loop);
  PeerWatches(const PeerWatches&) = delete;
  PeerWatches& operator=(const PeerWatches&) = delete;

  // False when no epoll descriptor could be made; every watch then fails.
  bool usable() const { return descriptor_.is_open(); }

 private:
  friend class PeerWatch;
  struct Entry;
  // A watch armed or disarmed: the loop waits on the descriptor only while
  // some watch is armed, so that an idle loop has nothing pending.
  void armed(bool now_armed);
  void await_events();
  void take_events();

  boost::asio::posix::basic_stream_descriptor<Executor> descriptor_;
  std::size_t armed_ = 0;
  bool awaiting_ = false;
};

// One connection's watch on its socket, through the shared descriptor. An
// event disarms it (EPOLLONESHOT) until it is watched again.
class PeerWatch {
 public:
  explicit PeerWatch(PeerWatches& watches);
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  ~PeerWatch();

  // Watches socket_fd for interest; false when the kernel has no room for
  // the watch, which then sees nothing.
  bool watch(int socket_fd, PeerInterest interest);

  // Waits until the socket shows what is watched for; kNothing once the
  // wait is cancelled through woken.
  Task<PeerEvent> wait(boost::asio::cancellation_slot woken);

 private:
  void disarm();

  PeerWatches& watches_;
  // What the shared descriptor's events go to. It lives on the heap, owned
  // here, and the kernel's entry for the socket is deleted before it goes;
  // events are taken in one go on the loop, so none can reach it after.
  std::unique_ptr<PeerWatches::Entry> entry_;
};

class EndedClients;

// A /health request from the moment it goes to a worker until its answer
// is taken or its connection stops waiting. It lives on the loop, and only
// the connection that waits owns it; the worker pool and the timers hold it
// weakly, and the answer comes to it on the loop. The connection waits on
// one thing at a time (a read, the peer watch, or nothing but the answer),
// and binds that wait to wake_slot(): the answer, the end of its time
// among the ended clients and its eviction from them all wake it by
// cancelling that wait.
class AnswerInFlight {
 public:
  explicit AnswerInFlight(const Executor& loop) : loop_(loop) {}
  AnswerInFlight(const AnswerInFlight&) = delete;
  AnswerInFlight& operator=(const AnswerInFlight&) = delete;
  // Leaves the ended clients, if it is among them.
  ~AnswerInFlight();

  // Runs probe on a worker for request and hands the answer, in version,
  // over to in_flight on the loop. Not probed if in_flight is gone while
  // the request is still queued; thrown away if it is gone by the time the
  // answer comes. The pool takes its turns by client (client_address.h).
  static void start_probe(const std::shared_ptr<AnswerInFlight>& in_flight, WorkerPool& workers,
                          HealthProbe probe, RequestHeader request, unsigned version,
                          std::string client);

  // The slot to bind the connection's one pending wait to.
  boost::asio::cancellation_slot wake_slot() { return wake_.slot(); }
  // Called when that wait has ended, however it ended.
  void wait_ended() { wake_.slot().clear(); }

  bool answered() const { return answer_.has_value(); }
  bool evicted() const { return evicted_; }
  // The answer, once answered(); empty after.
  std::optional<Response> take_answer() { return std::exchange(answer_, std::nullopt); }

  // Hands the answer over and wakes the connection.
  void deliver(Response answer);
  // Marks it dropped among the ended clients and wakes the connection.
  void evict();

  // Registers it among ended, where it is kept for ended's time and until
  // past ended's count.
  static void client_ended(const std::shared_ptr<AnswerInFlight>& in_flight, EndedClients& ended);

 private:
  friend class EndedClients;
  void wake();

  Executor loop_;
  boost::asio::cancellation_signal wake_;
  std::optional<Response> answer_;
  bool evicted_ = false;
  // Where it stands among the ended clients, once its client has ended.
  EndedClients* ended_ = nullptr;
  std::list<AnswerInFlight*>::iterator ended_entry_;
  std::optional<Timer> ended_deadline_;
};

// The /health requests whose client has ended its side while they wait for
// their probes, oldest first: each is kept for kept_for, and at most
// most_kept at once.
class EndedClients {
 public:
  explicit EndedClients(std::size_t most_kept = kMostEndedKept,
                        std::chrono::steady_clock::duration kept_for = kEndedKeptFor)
      : most_kept_(most_kept), kept_for_(kept_for) {}
  EndedClients(const EndedClients&) = delete;
  EndedClients& operator=(const EndedClients&) = delete;

  std::size_t size() const { return waiting_.size(); }
  std::chrono::steady_clock::duration kept_for() const { return kept_for_; }

  // Adds in_flight as the newest; past most_kept, evicts the oldest, which
  // leaves the list and is woken to close.
  void add_evicting_oldest(AnswerInFlight& in_flight);
  // Takes in_flight off the list, if it is on it.
  void remove(AnswerInFlight& in_flight);

 private:
  std::size_t most_kept_;
  std::chrono::steady_clock::duration kept_for_;
  std::list<AnswerInFlight*> waiting_;
};

// Where /health requests are answered: the probe that makes the answer (the
// daemon's is health()), the pool it runs on, and the ended clients and the
// peer watches every connection shares.
struct ProbeService {
  WorkerPool& workers;
  EndedClients& ended;
  PeerWatches& watches;
  HealthProbe probe = health;
};

// Waiting for an answer ends without one when the client hung up with a
// reset, a read failed, or the request was dropped among the ended clients:
// the connection then closes without answering.
struct CloseUnanswered {};
using AnswerOrClose = std::variant<Response, CloseUnanswered>;

// Runs the probe for request on a worker and, while it runs, watches the
// connection's socket. A client that hangs up with a reset has its request
// dropped, never probed if still queued, its answer thrown away if being
// probed, and gets nothing back; so does one whose write fails later. An end
// of stream only ends the reading: a client that sends its request and then
// shuts down its sending side still waits for the answer, and from the
// server's side it looks exactly like one that has closed altogether, which
// only the write of the answer tells apart. Such connections join the ended
// clients, under their rule.
//
// Pipelined requests that arrive meanwhile stay in the connection's buffer
// for the parser; past kPipelinedLimit the watch stops reading and watches
// the socket through a PeerWatch instead, which sees the end of stream and
// the reset without taking in more.
Task<AnswerOrClose> probe_watching_client(Connection& connection, const ProbeService& service,
                                          RequestHeader request, unsigned version);
