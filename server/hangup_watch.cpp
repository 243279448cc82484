#include "server/hangup_watch.h"

#include <sys/epoll.h>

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

bool PeerWatch::watch(int socket_fd, PeerInterest interest) {
  epoll_event event{};
  // EPOLLERR and EPOLLHUP are always reported.
  event.events = interest == PeerInterest::kEndOfStreamOrReset ? std::uint32_t{EPOLLRDHUP} : 0;
  if (descriptor_.is_open()) {
    return ::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_MOD, socket_fd, &event) == 0;
  }
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, socket_fd, &event) != 0) return false;
  beast::error_code ec;
  descriptor_.assign(epoll.get(), ec);
  if (ec) return false;
  epoll.release();
  return true;
}

Task<PeerEvent> PeerWatch::wait(asio::cancellation_slot woken) {
  for (;;) {
    auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::bind_cancellation_slot(woken, kAwaitNoThrow));
    if (ec) co_return PeerEvent::kNothing;
    epoll_event event{};
    if (::epoll_wait(descriptor_.native_handle(), &event, 1, 0) != 1) continue;
    if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) co_return PeerEvent::kReset;
    if ((event.events & EPOLLRDHUP) != 0) co_return PeerEvent::kEndOfStream;
  }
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
  std::optional<PeerInterest> watching;
  bool watch_works = false;
  std::optional<Timer> until_woken;
  beast::flat_buffer& buffer = connection.buffer();

  // A request pipelined behind one whose client had already ended its side
  // waits as that one did.
  if (connection.peer_ended()) AnswerInFlight::client_ended(in_flight, service.ended);
  while (!in_flight->answered()) {
    if (in_flight->evicted()) co_return CloseUnanswered{};
    if (!connection.peer_ended() && buffer.size() < kPipelinedLimit) {
      // Reads no more than the buffer already holds room for, so that it
      // only grows with what actually arrives.
      auto room = beast::read_size(buffer, kPipelinedLimit - buffer.size());
      auto [ec, n] = co_await connection.read_some(buffer.prepare(room), in_flight->wake_slot());
      in_flight->wait_ended();
      buffer.commit(n);
      if (in_flight->answered()) break;
      if (ec == asio::error::eof) {
        connection.note_end_of_stream();
        AnswerInFlight::client_ended(in_flight, service.ended);
      } else if (ec) {
        co_return CloseUnanswered{};
      }
      continue;
    }
    PeerInterest wanted =
        connection.peer_ended() ? PeerInterest::kReset : PeerInterest::kEndOfStreamOrReset;
    if (watching != wanted) {
      if (!watch) watch.emplace(connection.executor());
      watch_works = watch->watch(connection.socket().native_handle(), wanted);
      watching = wanted;
    }
    if (!watch_works) {
      // No descriptor left for a watch: only the answer or eviction ends
      // the wait.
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
