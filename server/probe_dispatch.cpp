#include "server/probe_dispatch.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <utility>

#include "server/give_back.h"
#include "server/worker_pool.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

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

bool dispatch_probe(const ServingContext& context, const Executor& loop, RequestHeader request,
                    unsigned version, std::string client, const std::weak_ptr<const void>& owner,
                    std::function<void(Answer answer)> deliver) {
  auto job = std::make_shared<ProbeJob>(ProbeJob{std::move(request), std::nullopt});
  // Work is noted as its answer comes, which may be long after the request.
  MemoryGiveBack* give_back = context.give_back;
  HealthProbe probe = context.probe;
  return context.workers.submit(
      [job, probe, version] { job->answer = probed_answer(probe, job->request, version); },
      // The socket belongs to the event loop, so the answer is handed over
      // there, where whether the connection still waits is decided; one that
      // has gone already costs no trip.
      [job, owner, give_back, loop, deliver = std::move(deliver)]() mutable {
        if (!job->answer || owner.expired()) return;
        asio::post(loop, [give_back, deliver = std::move(deliver),
                          answer = std::move(*job->answer)]() mutable {
          if (give_back != nullptr) give_back->note_work();
          deliver(std::move(answer));
        });
      },
      owner, std::move(client));
}
