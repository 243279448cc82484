#include "server/hangup_watch.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>

#include "server/give_back.h"
#include "server/worker_pool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

void AnswerInFlight::wake() {
  // Cancels the one wait bound to the slot, if one is; the same wake coming
  // again, or after the wait ended, finds none.
  wake_.emit(asio::cancellation_type::total);
  wake_.slot().clear();
}

void AnswerInFlight::deliver(Answer answer) {
  answer_ = std::move(answer);
  wake();
}

void AnswerInFlight::evict() {
  evicted_ = true;
  ended_hook_.unlink();
  wake();
}

namespace {

// A request and its answer on the worker: the answer is made there and
// handed over once.
struct ProbeJob {
  RequestHeader request;
  std::optional<Answer> answer;
};

Answer probed_answer(HealthProbe probe, const RequestHeader& request, unsigned version) {
  try {
    Answer answer(http::status::ok, version);
    probe(answer, request);
    return answer;
  } catch (...) {
    // The probes do not throw, but running out of memory can; the monitor
    // then hears that the host could not be judged, and the daemon carries
    // on.
    Answer answer(http::status::internal_server_error, version);
    answer.body() = error_body(http::status::internal_server_error);
    return answer;
  }
}

}  // namespace

void AnswerInFlight::start_probe(const std::shared_ptr<AnswerInFlight>& in_flight,
                                 const ServingContext& context, RequestHeader request,
                                 unsigned version, std::string client) {
  // The pool holds the request only weakly: one whose client hung up while
  // it waited costs nothing once the connection is gone, however long every
  // worker stays stuck. Only the loop ever holds in_flight strongly, so it
  // is never destroyed on a worker.
  std::weak_ptr<AnswerInFlight> waiting = in_flight;
  auto job = std::make_shared<ProbeJob>(ProbeJob{std::move(request), std::nullopt});
  // Probe work on its way keeps freed memory in the process; the answer's
  // coming is noted too, since probes may take long.
  MemoryGiveBack* give_back = context.give_back;
  if (give_back != nullptr) give_back->note_work();
  HealthProbe probe = context.probe;
  bool queued = context.workers.submit(
      [job, probe, version] { job->answer = probed_answer(probe, job->request, version); },
      // The socket belongs to the event loop, so the answer is handed over
      // there, where whether the connection still waits is decided; one that
      // has gone already costs no trip.
      [job, waiting, give_back, loop = in_flight->loop_] {
        if (!job->answer || waiting.expired()) return;
        asio::post(loop, [waiting, give_back, answer = std::move(*job->answer)]() mutable {
          if (give_back != nullptr) give_back->note_work();
          if (auto in_flight = waiting.lock()) in_flight->deliver(std::move(answer));
        });
      },
      waiting, std::move(client));
  // The client has as many requests waiting for the pool as it may: this
  // one is given up, and its connection closed, as an eviction is.
  if (!queued) in_flight->evict();
}

void AnswerInFlight::client_ended(const std::shared_ptr<AnswerInFlight>& in_flight,
                                  EndedClients& ended) {
  if (in_flight->among_ended() || in_flight->evicted()) return;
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
  waiting_.push_back(in_flight);
  if (waiting_.size() <= most_kept_) return;
  AnswerInFlight& oldest = waiting_.front();
  waiting_.pop_front();
  oldest.evict();
}

HangupWatch::HangupWatch(const ServingContext& context, const Executor& loop, RequestHeader request,
                         unsigned version, std::string client, bool client_ended)
    : in_flight_(std::make_shared<AnswerInFlight>(loop)), ended_(context.ended) {
  AnswerInFlight::start_probe(in_flight_, context, std::move(request), version, std::move(client));
  if (client_ended) AnswerInFlight::client_ended(in_flight_, ended_);
}

bool HangupWatch::waiting() const {
  return !client_gone_ && !in_flight_->answered() && !in_flight_->evicted();
}

void HangupWatch::heard(ClientNews news) {
  switch (news) {
    case ClientNews::kGone:
      client_gone_ = true;
      break;
    case ClientNews::kEnded:
      // What the connection's wait met counts even when the answer has
      // come: its read may have completed before the answer woke it.
      if (!in_flight_->answered()) AnswerInFlight::client_ended(in_flight_, ended_);
      break;
    case ClientNews::kNothing:
      break;
  }
}

std::optional<Answer> HangupWatch::take_answer() {
  if (client_gone_ || in_flight_->evicted()) return std::nullopt;
  return in_flight_->take_answer();
}
