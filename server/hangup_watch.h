#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/answer_writer.h"
#include "server/asio_types.h"
#include "server/serving_context.h"

// The hang-up watch: the rules for a /health request while it waits for
// its probes, the answer in flight, and the clients that ended their side
// meanwhile. The connection watches its own socket and tells the watch what
// it heard; the watch never touches the connection.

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

class EndedClients;

// A /health request from the moment it goes to a worker until its answer
// is taken or its connection stops waiting. It lives on the loop, and only
// the connection's HangupWatch owns it; the worker pool and the timers hold
// it weakly, and the answer comes to it on the loop. The connection waits
// on one thing at a time (a read, the peer watch, or nothing but the
// answer), and binds that wait to wake_slot(): the answer, the end of its
// time among the ended clients and its eviction from them all wake it by
// cancelling that wait.
class AnswerInFlight {
 public:
  explicit AnswerInFlight(const Executor& loop) : loop_(loop) {}
  AnswerInFlight(const AnswerInFlight&) = delete;
  AnswerInFlight& operator=(const AnswerInFlight&) = delete;
  // Leaves the ended clients, if it is among them, by its hook.
  ~AnswerInFlight() = default;

  // Runs probe on a worker for request and hands the answer, in version,
  // over to in_flight on the loop. Not probed if in_flight is gone while
  // the request is still queued; thrown away if it is gone by the time the
  // answer comes. The pool takes its turns by client (client_address.h).
  static void start_probe(const std::shared_ptr<AnswerInFlight>& in_flight,
                          const ServingContext& context, RequestHeader request, unsigned version,
                          std::string client);

  // The slot to bind the connection's one pending wait to.
  boost::asio::cancellation_slot wake_slot() { return wake_.slot(); }
  // Called when that wait has ended, however it ended.
  void wait_ended() { wake_.slot().clear(); }

  bool answered() const { return answer_.has_value(); }
  bool evicted() const { return evicted_; }
  bool among_ended() const { return ended_hook_.is_linked(); }
  // The answer, once answered(); empty after.
  std::optional<Answer> take_answer() { return std::exchange(answer_, std::nullopt); }

  // Hands the answer over and wakes the connection.
  void deliver(Answer answer);
  // Marks it dropped among the ended clients and wakes the connection.
  void evict();

  // Registers it among ended, where it is kept for ended's time and until
  // past ended's count; once only.
  static void client_ended(const std::shared_ptr<AnswerInFlight>& in_flight, EndedClients& ended);

 private:
  friend class EndedClients;
  void wake();

  Executor loop_;
  boost::asio::cancellation_signal wake_;
  std::optional<Answer> answer_;
  bool evicted_ = false;
  // Its place among the ended clients, once its client has ended; it
  // leaves the list by itself when it goes.
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
      ended_hook_;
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

  // How many are kept now; counted, by the rare client that ends its side.
  std::size_t size() const { return waiting_.size(); }
  std::chrono::steady_clock::duration kept_for() const { return kept_for_; }

  // Adds in_flight as the newest; past most_kept, evicts the oldest, which
  // leaves the list and is woken to close.
  void add_evicting_oldest(AnswerInFlight& in_flight);

 private:
  using Waiting = boost::intrusive::list<
      AnswerInFlight,
      boost::intrusive::member_hook<AnswerInFlight, decltype(AnswerInFlight::ended_hook_),
                                    &AnswerInFlight::ended_hook_>,
      boost::intrusive::constant_time_size<false>>;
  std::size_t most_kept_;
  std::chrono::steady_clock::duration kept_for_;
  Waiting waiting_;
};

// What the connection heard of its client while it waited: nothing (it was
// woken), the end of its side, or the client gone (a reset, a failed read).
enum class ClientNews { kNothing, kEnded, kGone };
// What the watch makes of it: the connection waits on, the answer has
// come, or the request is dropped (its client gone, or dropped among the
// ended clients) and the connection closes unanswered.
enum class WatchVerdict { kWaitOn, kAnswered, kDropped };

// The watch over one /health request: it sends the request to a worker at
// once, and decides from what the connection hears of its client whether
// the connection waits on. A client that hangs up with a reset has its
// request dropped, never probed if still queued, its answer thrown away if
// being probed, and gets nothing back; so does one whose write fails later.
// An end of stream only ends the reading: a client that sends its request
// and then shuts down its sending side still waits for the answer, and from
// the server's side it looks exactly like one that has closed altogether,
// which only the write of the answer tells apart. Such requests join the
// ended clients, under their rule.
class HangupWatch {
 public:
  // Probes for request, answered in version, for client (the pool takes
  // its turns by it); client_ended when the client had ended its side
  // before the request was read, as a request pipelined behind one whose
  // client ended does.
  HangupWatch(const ServingContext& context, const Executor& loop, RequestHeader request,
              unsigned version, std::string client, bool client_ended);
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  ~HangupWatch() = default;

  // What the request has come to so far.
  WatchVerdict verdict() const;
  // The slot to bind the connection's one wait to.
  boost::asio::cancellation_slot wake_slot() { return in_flight_->wake_slot(); }
  // Ends that wait, however it ended, with what it brought, and says what
  // the request has come to.
  WatchVerdict judge_wait(ClientNews news);
  // The answer, once the verdict is kAnswered.
  Answer take_answer();

 private:
  std::shared_ptr<AnswerInFlight> in_flight_;
  EndedClients& ended_;
  bool client_gone_ = false;
};
