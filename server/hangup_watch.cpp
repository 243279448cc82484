#include "server/hangup_watch.h"

#include <boost/beast/core/error.hpp>

#include "server/probe_dispatch.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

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

void AnswerInFlight::start_probe(const std::shared_ptr<AnswerInFlight>& in_flight,
                                 const ServingContext& context, RequestHeader request,
                                 unsigned version, std::string client) {
  // The pool holds the request only weakly: one whose client hung up while
  // it waited costs nothing once the connection is gone, however long every
  // worker stays stuck. Only the loop ever holds in_flight strongly, so it
  // is never destroyed on a worker.
  std::weak_ptr<AnswerInFlight> waiting = in_flight;
  bool queued = dispatch_probe(context, in_flight->loop_, std::move(request), version,
                               std::move(client), waiting, [waiting](Answer answer) {
                                 if (auto answered = waiting.lock())
                                   answered->deliver(std::move(answer));
                               });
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

WatchVerdict HangupWatch::verdict() const {
  if (client_gone_ || in_flight_->evicted()) return WatchVerdict::kDropped;
  return in_flight_->answered() ? WatchVerdict::kAnswered : WatchVerdict::kWaitOn;
}

WatchVerdict HangupWatch::judge_wait(ClientNews news) {
  in_flight_->wait_ended();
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
  return verdict();
}

Answer HangupWatch::take_answer() {
  return *in_flight_->take_answer();
}
