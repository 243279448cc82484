#include "server/hangup_watch.h"

#include <sys/epoll.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cstdint>

#include "common/unique_fd.h"
#include "server/client_address.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/worker_pool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct PeerWatches::Entry {
  explicit Entry(const Executor& loop) : event_came(loop, Timer::time_point::max()) {}
  int socket_fd = -1;
  bool added = false;
  bool armed = false;
  std::uint32_t events = 0;
  // Cancelled when events come, which ends the watch's wait.
  Timer event_came;
};

PeerWatches::PeerWatches(const Executor& loop) : descriptor_(loop) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return;
  beast::error_code ec;
  descriptor_.assign(epoll.get(), ec);
  if (!ec) epoll.release();
}

void PeerWatches::armed(bool now_armed) {
  if (now_armed) {
    ++armed_;
    await_events();
    return;
  }
  if (--armed_ == 0 && awaiting_) {
    beast::error_code ignored;
    descriptor_.cancel(ignored);
  }
}

void PeerWatches::await_events() {
  if (awaiting_ || armed_ == 0) return;
  awaiting_ = true;
  descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this](const beast::error_code& ec) {
                           awaiting_ = false;
                           if (!ec) take_events();
                           await_events();
                         });
}

void PeerWatches::take_events() {
  constexpr int kBatch = 64;
  std::array<epoll_event, kBatch> events{};
  int count = 0;
  // The loop hears of the descriptor's readiness once, so it is drained.
  do {
    count = ::epoll_wait(descriptor_.native_handle(), events.data(), kBatch, 0);
    for (int i = 0; i < count; ++i) {
      auto* entry = static_cast<Entry*>(events[i].data.ptr);
      entry->events |= events[i].events;
      if (entry->armed) {
        entry->armed = false;
        armed(false);
      }
      entry->event_came.cancel();
    }
  } while (count == kBatch);
}

PeerWatch::PeerWatch(PeerWatches& watches)
    : watches_(watches),
      entry_(std::make_unique<PeerWatches::Entry>(watches.descriptor_.get_executor())) {}

PeerWatch::~PeerWatch() {
  try {
    disarm();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to undo
    // Only cancelling the shared wait can fail, and a wait left pending
    // finds no armed watch when it ends.
  }
  if (entry_->added) {
    ::epoll_ctl(watches_.descriptor_.native_handle(), EPOLL_CTL_DEL, entry_->socket_fd, nullptr);
  }
}

bool PeerWatch::watch(int socket_fd, PeerInterest interest) {
  if (!watches_.usable()) return false;
  epoll_event event{};
  // EPOLLERR and EPOLLHUP are always reported.
  event.events =
      EPOLLONESHOT | (interest == PeerInterest::kEndOfStreamOrReset ? std::uint32_t{EPOLLRDHUP}
                                                                    : std::uint32_t{0});
  event.data.ptr = entry_.get();
  int epoll = watches_.descriptor_.native_handle();
  bool added = entry_->added && entry_->socket_fd == socket_fd;
  if (::epoll_ctl(epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket_fd, &event) != 0) {
    return false;
  }
  entry_->socket_fd = socket_fd;
  entry_->added = true;
  if (!entry_->armed) {
    entry_->armed = true;
    watches_.armed(true);
  }
  return true;
}

void PeerWatch::disarm() {
  if (!entry_->armed) return;
  // A one-shot entry that has fired is disabled; one that has not is
  // disabled here by leaving it no events to report.
  epoll_event event{};
  event.events = EPOLLONESHOT;
  event.data.ptr = entry_.get();
  ::epoll_ctl(watches_.descriptor_.native_handle(), EPOLL_CTL_MOD, entry_->socket_fd, &event);
  entry_->armed = false;
  watches_.armed(false);
}

Task<PeerEvent> PeerWatch::wait(asio::cancellation_slot woken) {
  if (entry_->events == 0) {
    entry_->event_came.expires_at(Timer::time_point::max());
    co_await entry_->event_came.async_wait(asio::bind_cancellation_slot(woken, kAwaitNoThrow));
  }
  std::uint32_t events = std::exchange(entry_->events, 0);
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) co_return PeerEvent::kReset;
  if ((events & EPOLLRDHUP) != 0) co_return PeerEvent::kEndOfStream;
  // Woken: what the socket shows later stays for the next watch to see.
  disarm();
  co_return PeerEvent::kNothing;
}

AnswerInFlight::~AnswerInFlight() {
  if (ended_ != nullptr) ended_->remove(*this);
}

void AnswerInFlight::wake() {
  // Cancels the one wait bound to the slot, if one is; the same wake coming
  // again, or after the wait ended, finds none.
  wake_.emit(asio::cancellation_type::total);
  wake_.slot().clear();
}

void AnswerInFlight::deliver(Response answer) {
  answer_ = std::move(answer);
  wake();
}

void AnswerInFlight::evict() {
  evicted_ = true;
  wake();
}

namespace {

// A request and its answer on the worker: the answer is made there and
// handed over once.
struct ProbeJob {
  RequestHeader request;
  std::optional<Response> answer;
};

Response probed_answer(HealthProbe probe, const RequestHeader& request, unsigned version) {
  try {
    Response answer(http::status::ok, version);
    probe(answer, request);
    return answer;
  } catch (...) {
    // The probes do not throw, but running out of memory can; the monitor
    // then hears that the host could not be judged, and the daemon carries
    // on.
    Response answer(http::status::internal_server_error, version);
    answer.body() = error_body(http::status::internal_server_error);
    return answer;
  }
}

}  // namespace

void AnswerInFlight::start_probe(const std::shared_ptr<AnswerInFlight>& in_flight,
                                 WorkerPool& workers, HealthProbe probe, RequestHeader request,
                                 unsigned version, std::string client) {
  // The pool holds the request only weakly: one whose client hung up while
  // it waited costs nothing once the connection is gone, however long every
  // worker stays stuck. Only the loop ever holds in_flight strongly, so it
  // is never destroyed on a worker.
  std::weak_ptr<AnswerInFlight> waiting = in_flight;
  auto job = std::make_shared<ProbeJob>(ProbeJob{std::move(request), std::nullopt});
  workers.submit(
      [job, probe, version] { job->answer = probed_answer(probe, job->request, version); },
      // The socket belongs to the event loop, so the answer is handed over
      // there, where whether the connection still waits is decided; one that
      // has gone already costs no trip.
      [job, waiting, loop = in_flight->loop_] {
        if (!job->answer || waiting.expired()) return;
        asio::post(loop, [waiting, answer = std::move(*job->answer)]() mutable {
          if (auto in_flight = waiting.lock()) in_flight->deliver(std::move(answer));
        });
      },
      waiting, std::move(client));
}

void AnswerInFlight::client_ended(const std::shared_ptr<AnswerInFlight>& in_flight,
                                  EndedClients& ended) {
  ended.add_evicting_oldest(*in_flight);
  // The handler may run once in_flight is gone, and then finds nothing to
  // wake.
  in_flight->ended_deadline_.emplace(in_flight->loop_, ended.kept_for());
  in_flight->ended_deadline_->async_wait(
      [waiting = std::weak_ptr<AnswerInFlight>(in_flight)](const beast::error_code& ec) {
        auto in_flight = waiting.lock();
        if (ec || !in_flight || in_flight->answered()) return;
        in_flight->evict();
      });
}

void EndedClients::add_evicting_oldest(AnswerInFlight& in_flight) {
  in_flight.ended_ = this;
  in_flight.ended_entry_ = waiting_.insert(waiting_.end(), &in_flight);
  if (waiting_.size() <= most_kept_) return;
  AnswerInFlight& oldest = *waiting_.front();
  remove(oldest);
  oldest.evict();
}

void EndedClients::remove(AnswerInFlight& in_flight) {
  if (in_flight.ended_ != this) return;
  waiting_.erase(in_flight.ended_entry_);
  in_flight.ended_ = nullptr;
}

Task<AnswerOrClose> probe_watching_client(Connection& connection, const ProbeService& service,
                                          RequestHeader request, unsigned version) {
  auto in_flight = std::make_shared<AnswerInFlight>(connection.executor());
  AnswerInFlight::start_probe(in_flight, service.workers, service.probe, std::move(request),
                              version, peer_key(connection.socket()));

  std::optional<PeerWatch> watch;
  std::optional<Timer> until_woken;
  beast::flat_buffer& buffer = connection.buffer();

  // A request pipelined behind one whose client had already ended its side
  // waits as that one did.
  if (connection.peer_ended()) AnswerInFlight::client_ended(in_flight, service.ended);
  while (!in_flight->answered()) {
    if (in_flight->evicted()) co_return CloseUnanswered{};
    // Reads no more than the buffer already holds room for, so that it only
    // grows with what actually arrives, and only while all connections'
    // buffers are within their budget.
    std::size_t room = buffer.size() < kPipelinedLimit
                           ? beast::read_size(buffer, kPipelinedLimit - buffer.size())
                           : 0;
    if (!connection.peer_ended() && room != 0 && connection.may_buffer(buffer.size() + room)) {
      auto [ec, n] = co_await connection.read_some(buffer.prepare(room), in_flight->wake_slot());
      in_flight->wait_ended();
      buffer.commit(n);
      connection.account_buffer();
      // What the read met counts even when the answer has come: the read
      // may have completed before the answer woke it, and the loop hears of
      // the client's end or reset only once, so a later read that waited
      // for it would wait for ever.
      if (ec == asio::error::eof) {
        connection.note_end_of_stream();
        if (!in_flight->answered()) AnswerInFlight::client_ended(in_flight, service.ended);
      } else if (ec && ec != asio::error::operation_aborted) {
        co_return CloseUnanswered{};
      }
      continue;
    }
    PeerInterest wanted =
        connection.peer_ended() ? PeerInterest::kReset : PeerInterest::kEndOfStreamOrReset;
    // An event disarms the watch, so it is armed again for each wait.
    if (!watch) watch.emplace(service.watches);
    bool watch_works = watch->watch(connection.socket().native_handle(), wanted);
    if (!watch_works) {
      // No room for a watch: only the answer or eviction ends the wait.
      if (!until_woken) until_woken.emplace(connection.executor(), Timer::time_point::max());
      co_await until_woken->async_wait(
          asio::bind_cancellation_slot(in_flight->wake_slot(), kAwaitNoThrow));
      in_flight->wait_ended();
      continue;
    }
    PeerEvent event = co_await watch->wait(in_flight->wake_slot());
    in_flight->wait_ended();
    if (in_flight->answered()) break;
    if (event == PeerEvent::kReset) co_return CloseUnanswered{};
    if (event == PeerEvent::kEndOfStream) {
      connection.note_end_of_stream();
      AnswerInFlight::client_ended(in_flight, service.ended);
    }
  }
  co_return std::move(*in_flight->take_answer());
}
