#include "server.h"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "health.h"
#include "http_request.h"
#include "worker_pool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Probes can hang for ever (a statfs on a dead NFS server, a manager that
// never answers), so the threads they may hold are bounded; requests beyond
// the bound wait for a free one.
constexpr std::size_t kMaxProbeThreads = 32;

// What a client may pipeline behind a request that waits for its probes.
constexpr std::size_t kPipelinedLimit = 64 * 1024;
// After an answer that closes the connection, how long and how much the
// server still reads, so the answer is not lost to a reset from unread input.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = 1024 * 1024;

using Response = http::response<http::string_body>;
using AnswerChannel = asio::experimental::channel<void(beast::error_code, Response)>;

Response plain_answer(http::status status, std::string_view body, unsigned version) {
  Response response(status, version);
  response.body() = body;
  return response;
}

bool is_transient_accept_error(const beast::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    // Linux hands pending network errors of the new connection to accept().
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

asio::awaitable<void> write_answer(tcp::socket& socket, Response& response, bool keep_alive,
                                   bool head) {
  response.set(http::field::content_type, kPlainText);
  response.content_length(response.body().size());
  response.keep_alive(keep_alive);
  // A HEAD answer tells the length of the body it leaves out.
  if (head) response.body().clear();
  http::serializer<false, http::string_body> serializer(response);
  co_await http::async_write(socket, serializer, asio::as_tuple(asio::use_awaitable));
}

// Closes the connection after a last answer. Input the client sent after the
// request would make the kernel reset the connection, and a reset can
// destroy the answer before the client reads it, so the server stops sending
// and reads a little more before closing.
asio::awaitable<void> linger_and_close(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), kLingerTime);
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::array<char, 4096> scratch;
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      drained += n;
    }
  };
  co_await (drain() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  socket.close(ignored);
}

// Completes when the client hangs up (end of stream or reset) while its
// request waits for the probes. Pipelined requests that arrive meanwhile are
// kept in buffer for the parser; past kPipelinedLimit the watch stops reading
// and only waits to be cancelled.
asio::awaitable<void> watch_for_hangup(tcp::socket& socket, beast::flat_buffer& buffer) {
  while (buffer.size() < kPipelinedLimit) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kPipelinedLimit - buffer.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.commit(n);
  }
  asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs health() on a worker and waits for its answer, or for the client to
// hang up, whichever comes first. Returns nothing when the client is gone: a
// request still queued is then never probed, and the answer of one being
// probed is dropped.
asio::awaitable<std::optional<Response>> probe_or_hangup(WorkerPool& workers,
                                                         HealthRequest request,
                                                         tcp::socket& socket,
                                                         beast::flat_buffer& buffer) {
  struct Job {
    HealthRequest request;
    std::atomic<bool> abandoned{false};
    AnswerChannel answer;
  };
  auto loop = socket.get_executor();
  auto job = std::make_shared<Job>(std::move(request), false, AnswerChannel(loop, 1));
  workers.submit([job, loop] {
    if (job->abandoned.load()) return;
    Response response(http::status::ok, job->request.version() == 10 ? 10 : 11);
    health(response, job->request);
    // The channel belongs to the event loop, so the answer is handed over there.
    asio::post(loop, [job, response = std::move(response)]() mutable {
      job->answer.try_send(beast::error_code{}, std::move(response));
    });
  });

  auto outcome = co_await (job->answer.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           watch_for_hangup(socket, buffer));
  if (outcome.index() == 0) {
    auto [ec, response] = std::move(std::get<0>(outcome));
    if (!ec) co_return std::move(response);
  }
  job->abandoned = true;
  co_return std::nullopt;
}

asio::awaitable<void> serve_connection(tcp::socket socket, WorkerPool& workers) {
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    limit_request(parser);

    auto [header_ec, header_bytes] = co_await http::async_read_header(
        socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    beast::error_code ec = header_ec;
    if (!ec && !parser.is_done()) {
      const auto& expect = parser.get()[http::field::expect];
      if (parser.get().version() >= 11 && beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [write_ec, written] = co_await asio::async_write(
            socket, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
        if (write_ec) co_return;
      }
      auto [body_ec, body_bytes] =
          co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      ec = body_ec;
    }
    if (!ec && !host_is_valid(parser.get())) ec = http::error::bad_field;
    if (ec) {
      if (auto status = status_for_read_error(ec)) {
        auto answer = plain_answer(*status, error_body(*status), 11);
        co_await write_answer(socket, answer, false, false);
        co_await linger_and_close(socket);
      }
      co_return;
    }

    bool keep_alive = parser.get().keep_alive();
    HealthRequest request = std::move(parser.release().base());
    bool head = request.method() == http::verb::head;
    unsigned version = request.version() == 10 ? 10 : 11;

    std::optional<Response> answer;
    if (route_for(request.target()) == Route::kHealth) {
      answer = co_await probe_or_hangup(workers, std::move(request), socket, buffer);
      if (!answer) co_return;
    } else {
      answer = plain_answer(http::status::not_found, kNotFoundBody, version);
      answer->set("X-Content-Type-Options", "nosniff");
    }
    co_await write_answer(socket, *answer, keep_alive, head);
    if (!keep_alive) {
      co_await linger_and_close(socket);
      co_return;
    }
  }
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, WorkerPool& workers) {
  auto backoff = 5ms;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return;
      // Out of descriptors or memory: wait for connections to close instead
      // of spinning, and accept again.
      asio::steady_timer pause(acceptor.get_executor(), backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), workers),
                   asio::detached);
  }
}

bool open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

}  // namespace

void serve(std::uint16_t port) {
  // Worker threads stuck in a probe may still hand an answer to the loop
  // while the process ends, so the loop and the pool are never destroyed.
  static auto* loop = new asio::io_context(1);
  static auto* workers = new WorkerPool(kMaxProbeThreads);

  tcp::acceptor acceptor(*loop);
  if (!open_listener(acceptor, tcp::endpoint(asio::ip::address_v6::any(), port)) &&
      !open_listener(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port))) {
    return;
  }
  asio::co_spawn(*loop, accept_connections(acceptor, *workers),
                 [](std::exception_ptr) { loop->stop(); });
  loop->run();
}

void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}
