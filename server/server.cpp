#include "server/server.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "health.h"
#include "server/http_request.h"
#include "server/worker_pool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Everything runs on the one io_context, so its own executor type is used
// throughout: the type-erased any_io_executor costs a conversion and a
// virtual call on every operation of the hot path.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
// Completions come back as (error, results...) tuples instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<Executor>{});
// Lets the loop run what else is ready before the coroutine goes on.
constexpr auto kYield = asio::use_awaitable_t<Executor>{};

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Probes can hang for ever (a statfs on a dead NFS server, a manager that
// never answers), so the threads they may hold are bounded; requests beyond
// the bound wait for a free one.
constexpr std::size_t kMaxProbeThreads = 32;

// What a client may pipeline behind a request that waits for its probes.
constexpr std::size_t kPipelinedLimit = std::size_t{64} * 1024;
// After an answer that closes the connection, how long and how much the
// server still reads, so the answer is not lost to a reset from unread input.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = std::size_t{1024} * 1024;
// The most a request read asks of the socket at once, as Beast's own reads.
constexpr std::size_t kReadBytes = std::size_t{64} * 1024;
// A connection between requests keeps at most this much buffer; more, once
// a large request or a pipelined burst has been read, is given back.
constexpr std::size_t kIdleBufferBytes = 512;

using Response = http::response<http::string_body>;

// How long the probes go without work before freed memory is given back.
constexpr auto kQuietAfter = 1s;

// Descriptors a running probe may hold at once: a bus link and a file.
constexpr std::size_t kProbeDescriptors = 2;
// How often a full connection budget is looked at again.
constexpr auto kFullBudgetPause = 10ms;

// Connections open now, and the most that may be.
struct ConnectionBudget {
  std::size_t open = 0;
  std::size_t most = 0;
};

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

// The bytes of an answer: the fields every answer carries, set in this
// order, then the message as Beast would serialize it, in one piece so that
// it goes out in one write.
std::string answer_wire(Response& response, bool keep_alive, bool head) {
  response.set(http::field::content_type, kPlainText);
  response.content_length(response.body().size());
  response.keep_alive(keep_alive);
  // A HEAD answer tells the length of the body it leaves out.
  if (head) response.body().clear();
  return answer_bytes(response.base(), response.body());
}

// Sends an answer at once when the socket takes it whole, as it does unless
// the client has stopped reading; only what is left waits for the socket.
// An asynchronous write that completes at once still costs a trip through
// the loop's queue and one more epoll_wait for every answer. Sockets are
// in non-blocking mode, so the direct write never blocks the loop. A write
// that fails is not answered here: the next read on the socket fails too.
Task<> write_wire(Socket& socket, std::string_view wire) {
  beast::error_code ec;
  std::size_t sent = socket.write_some(asio::buffer(wire), ec);
  if (ec && ec != asio::error::would_block) co_return;
  if (sent < wire.size()) {
    co_await asio::async_write(socket, asio::buffer(wire.substr(sent)), kAwait);
  }
}

// The answer to any path but /health never changes, so each of its forms
// (HTTP/1.0 or 1.1, kept alive or not, HEAD or not) is made once.
const std::string& not_found_wire(unsigned version, bool keep_alive, bool head) {
  static const auto forms = [] {
    std::array<std::string, 8> made;
    for (unsigned form = 0; form < made.size(); ++form) {
      Response answer(http::status::not_found, (form & 1) != 0 ? 11 : 10);
      answer.body() = kNotFoundBody;
      answer.set("X-Content-Type-Options", "nosniff");
      made[form] = answer_wire(answer, (form & 2) != 0, (form & 4) != 0);
    }
    return made;
  }();
  return forms[(version == 11 ? 1 : 0) | (keep_alive ? 2 : 0) | (head ? 4 : 0)];
}

// Closes the connection after a last answer. Input the client sent after the
// request would make the kernel reset the connection, and a reset can
// destroy the answer before the client reads it, so the server stops sending
// and reads a little more before closing.
Task<> linger_and_close(Socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  Timer deadline(socket.get_executor(), kLingerTime);
  auto drain = [&socket]() -> Task<> {
    std::array<char, 4096> scratch;
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) co_return;
      drained += n;
    }
  };
  co_await (drain() || deadline.async_wait(kAwait));
  socket.close(ignored);
}

// A /health request on its way through a worker. The worker fills probed;
// everything else but abandoned belongs to the loop.
struct Probe {
  explicit Probe(HealthRequest request) : request(std::move(request)) {}
  HealthRequest request;
  std::atomic<bool> abandoned{false};
  std::optional<Response> probed;
  std::optional<Response> answer;
  // What the connection waits on meanwhile, cancelled when the answer comes.
  Socket* socket = nullptr;
  Timer* stalled = nullptr;
};

// Runs health() on a worker and, while it runs, watches the socket: a client
// that hangs up (end of stream or reset) has its request dropped, never
// probed if still queued, its answer thrown away if being probed, and gets
// nothing back. Pipelined requests that arrive meanwhile stay in buffer for
// the parser; past kPipelinedLimit the watch stops reading and only waits.
// The answer ends the watch by cancelling the read (or the wait) it sits
// on, which costs one completion instead of a second coroutine and a channel.
Task<std::optional<Response>> probe_or_hangup(WorkerPool& workers, HealthRequest request,
                                              Socket& socket, beast::flat_buffer& buffer) {
  auto probe = std::make_shared<Probe>(std::move(request));
  probe->socket = &socket;
  Executor loop = socket.get_executor();
  // The queue holds the request only weakly: one whose client hung up while
  // it waited costs nothing once the connection is gone, however long every
  // worker stays stuck.
  std::weak_ptr<Probe> queued = probe;
  workers.submit(
      [queued] {
        auto probe = queued.lock();
        if (!probe || probe->abandoned.load()) return;
        probe->probed.emplace(http::status::ok, probe->request.version() == 10 ? 10 : 11);
        health(*probe->probed, probe->request);
      },
      // The socket belongs to the event loop, so the answer is handed over there.
      [queued, loop] {
        auto probe = queued.lock();
        if (!probe || !probe->probed) return;
        asio::post(loop, [probe] {
          if (probe->abandoned.load()) return;
          probe->answer = std::move(probe->probed);
          beast::error_code ignored;
          probe->socket->cancel(ignored);
          if (probe->stalled != nullptr) probe->stalled->cancel();
        });
      },
      queued);

  std::optional<Timer> stalled;
  while (!probe->answer) {
    if (buffer.size() >= kPipelinedLimit) {
      if (!stalled) {
        stalled.emplace(loop, Timer::time_point::max());
        probe->stalled = &*stalled;
      }
      co_await stalled->async_wait(kAwait);
      continue;
    }
    // Reads no more than the buffer already holds room for, so that it
    // only grows with what actually arrives.
    auto room = beast::read_size(buffer, kPipelinedLimit - buffer.size());
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kAwait);
    buffer.commit(n);
    if (ec && !probe->answer) {
      probe->abandoned = true;
      co_return std::nullopt;
    }
  }
  co_return std::move(probe->answer);
}

// What a request read waits for: a whole header, or a whole message.
enum class ReadUntil { kHeader, kMessage };

// Reads from the socket into buffer and feeds the parser until it holds a
// whole header or a whole message, exactly as http::async_read_header and
// http::async_read do: bytes already buffered are parsed first, an end of
// stream is end_of_stream before any byte of the request and whatever the
// parser makes of it after. It does so in this one coroutine instead of
// their two layers of composed operations, which cost a large part of a 404
// answer's instructions and a few hundred bytes more for every connection
// waiting for its next request.
Task<beast::error_code> read_request(Socket& socket, beast::flat_buffer& buffer,
                                     RequestParser& parser, ReadUntil until) {
  parser.eager(until == ReadUntil::kMessage);
  auto done = [&] {
    return until == ReadUntil::kHeader ? parser.is_header_done() : parser.is_done();
  };
  beast::error_code ec;
  while (!done()) {
    if (buffer.size() != 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    std::size_t room = beast::read_size(buffer, kReadBytes);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [read_ec, n] = co_await socket.async_read_some(buffer.prepare(room), kAwait);
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
  co_return ec;
}

// What a connection does once a request is dealt with.
enum class Next { kNextRequest, kClose };

// Answers a request that could not be read with its error status, if it has
// one, and closes; a client that simply went away gets nothing.
Task<> refuse(Socket& socket, beast::error_code ec) {
  if (auto status = status_for_read_error(ec)) {
    Response answer(*status, 11);
    answer.body() = error_body(*status);
    co_await write_wire(socket, answer_wire(answer, false, false));
    co_await linger_and_close(socket);
  }
}

Task<Next> answer_health(WorkerPool& workers, HealthRequest request, Socket& socket,
                         beast::flat_buffer& buffer, bool keep_alive, bool head) {
  auto answer = co_await probe_or_hangup(workers, std::move(request), socket, buffer);
  if (!answer) co_return Next::kClose;
  co_await write_wire(socket, answer_wire(*answer, keep_alive, head));
  co_return Next::kNextRequest;
}

// Reads, routes and answers one request.
Task<Next> serve_request(Socket& socket, beast::flat_buffer& buffer, WorkerPool& workers) {
  RequestParser parser;
  limit_request(parser);
  beast::error_code ec = co_await read_request(socket, buffer, parser, ReadUntil::kHeader);
  if (!ec && !parser.is_done()) {
    const auto& expect = parser.get()[http::field::expect];
    if (parser.get().version() >= 11 && beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [write_ec, written] =
          co_await asio::async_write(socket, asio::buffer(kContinue), kAwait);
      if (write_ec) co_return Next::kClose;
    }
    ec = co_await read_request(socket, buffer, parser, ReadUntil::kMessage);
  }
  if (!ec) ec = request_fault(parser);
  if (ec) {
    co_await refuse(socket, ec);
    co_return Next::kClose;
  }

  bool keep_alive = parser.get().keep_alive();
  bool head = parser.get().method() == http::verb::head;
  unsigned version = parser.get().version() == 10 ? 10 : 11;
  if (route_for(parser.get().target()) == Route::kHealth) {
    if (co_await answer_health(workers, std::move(parser.release().base()), socket, buffer,
                               keep_alive, head) == Next::kClose) {
      co_return Next::kClose;
    }
  } else {
    co_await write_wire(socket, not_found_wire(version, keep_alive, head));
  }
  if (!keep_alive) {
    co_await linger_and_close(socket);
    co_return Next::kClose;
  }
  co_return Next::kNextRequest;
}

// Between requests a connection waits with nothing but a read pending, and
// only bytes that arrive make a request's parser and frames: monitoring
// keeps many connections open that each ask now and then.
Task<> serve_connection(Socket socket, WorkerPool& workers, ConnectionBudget& budget) {
  struct Release {
    ConnectionBudget& budget;
    ~Release() { --budget.open; }
  } release{budget};
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      if (buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
      // With other connections open, their requests may be waiting. Serving
      // them first gives this client time to send its next request, so the
      // read below mostly finds it instead of failing once and waiting for
      // the reactor: a system call less an answer under load (8 % more 404
      // answers a second at 50 connections). Alone, it would only cost.
      if (budget.open > 1) co_await asio::post(socket.get_executor(), kYield);
      // What read_request would do first with an empty buffer; a client that
      // goes away before its next request gets nothing either way.
      auto room = beast::read_size(buffer, kReadBytes);
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kAwait);
      buffer.commit(n);
      if (ec) co_return;
    }
    if (co_await serve_request(socket, buffer, workers) == Next::kClose) co_return;
  }
}

Task<> accept_connections(Acceptor& acceptor, WorkerPool& workers, ConnectionBudget& budget) {
  auto backoff = 5ms;
  for (;;) {
    // With the budget spent, new connections wait in the kernel's backlog
    // until one of ours closes.
    while (budget.open >= budget.most) {
      Timer pause(acceptor.get_executor(), kFullBudgetPause);
      co_await pause.async_wait(kAwait);
    }
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return;
      // Out of descriptors or memory: wait for connections to close instead
      // of spinning, and accept again.
      Timer pause(acceptor.get_executor(), backoff);
      co_await pause.async_wait(kAwait);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    ++budget.open;
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), workers, budget),
                   asio::detached);
  }
}

// How many connections may be open at once: the open-file limit less the
// descriptors the process holds already and a reserve for the probes. A
// probe that finds no descriptor free would read a provisioned host as not
// provisioned and answer 200, so connections never take the last ones.
std::size_t connection_budget() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  std::size_t open_now = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++open_now;
    ::closedir(fds);
  }
  auto max_files = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t reserve = std::min(kProbeDescriptors * kMaxProbeThreads, max_files / 4);
  return max_files > open_now + reserve ? max_files - open_now - reserve : 1;
}

bool open_listener(Acceptor& acceptor, const tcp::endpoint& endpoint) {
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

void serve(std::uint16_t port) {
  // Worker threads stuck in a probe may still hand an answer to the loop
  // while the process ends, so the loop and the pool are never destroyed.
  // Only this thread touches sockets and timers; the workers only post to
  // the loop, so the reactor's per-socket locking can go.
  static auto& loop = *new asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  // main keeps freed memory in the process while answers come; once the
  // probes have had nothing to do for a while it goes back to the kernel.
  static auto& workers = *new WorkerPool({
      .max_threads = kMaxProbeThreads,
      .quiet_after = kQuietAfter,
      .on_quiet = [] { ::malloc_trim(0); },
      .retry_later =
          [](std::chrono::milliseconds pause, std::function<void()> retry) {
            retry_on_loop(loop, pause, std::move(retry));
          },
  });

  Acceptor acceptor(loop);
  if (!open_listener(acceptor, tcp::endpoint(asio::ip::address_v6::any(), port)) &&
      !open_listener(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port))) {
    return;
  }
  static ConnectionBudget budget{.open = 0, .most = connection_budget()};
  asio::co_spawn(loop, accept_connections(acceptor, workers, budget),
                 [](const std::exception_ptr&) { loop.stop(); });
  loop.run();
}

void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}
