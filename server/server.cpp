#include "server/server.h"

#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "health.h"
#include "common/unique_fd.h"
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
// The plain token, for operations that cannot fail.
constexpr auto kUseAwaitable = asio::use_awaitable_t<Executor>{};

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Probes can hang for ever (a statfs on a dead NFS server, a manager that
// never answers), so the threads they may hold are bounded; requests beyond
// the bound wait for a free one.
constexpr std::size_t kMaxProbeThreads = 32;

// What a client may pipeline behind a request that waits for its probes.
constexpr std::size_t kPipelinedLimit = std::size_t{64} * 1024;
// A client that ends its side of the connection after its request (nc -N,
// socat, scripted checks, some load balancers) still waits for the answer,
// but one that closed altogether looks the same until the answer is
// written. So that monitors that give up while the probes hang cannot pile
// up connections, such a request is kept only for as long as a health
// checker commonly waits for its answer, and at most this many at once:
// past the count, the one that has waited longest is dropped, since the
// newest is the one whose client most likely still waits. A checker that
// waits longer than that for a host whose probes take longer gets the close
// without an answer that a client that left gets.
constexpr auto kEndedKeptFor = 10s;
constexpr std::size_t kMostEndedKept = 256;
// TCP keepalive on every connection, so that the descriptor of a monitor
// whose host vanished without a FIN or a reset is given back: the first
// probe after five idle minutes, then one every half minute, and the
// connection is given up after ten unanswered, ten minutes in all. A live
// client's kernel answers the probes, so this never limits a client that is
// merely quiet.
constexpr int kKeepAliveIdleSeconds = 300;
constexpr int kKeepAliveIntervalSeconds = 30;
constexpr int kKeepAliveProbes = 10;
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
std::string framed_answer_bytes(Response& response, bool keep_alive, bool head) {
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
      made[form] = framed_answer_bytes(answer, (form & 2) != 0, (form & 4) != 0);
    }
    return made;
  }();
  return forms[(version == 11 ? 1 : 0) | (keep_alive ? 2 : 0) | (head ? 4 : 0)];
}

// Reads what the client sent without waiting for the loop, for a client
// whose end of stream has been seen. The kernel tells the loop of it once
// and never again, so a read that waited for the loop would wait for ever;
// but after the end a read never blocks: it finds data or the end again.
std::tuple<beast::error_code, std::size_t> read_at_once(Socket& socket, asio::mutable_buffer room) {
  beast::error_code ec;
  std::size_t n = socket.read_some(room, ec);
  return {ec, n};
}

// Closes the connection after a last answer. Input the client sent after the
// request would make the kernel reset the connection, and a reset can
// destroy the answer before the client reads it, so the server stops sending
// and reads a little more before closing.
Task<> linger_and_close(Socket& socket, bool peer_ended) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  Timer deadline(socket.get_executor(), kLingerTime);
  auto drain = [&socket, peer_ended]() -> Task<> {
    std::array<char, 4096> scratch;
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      auto [ec, n] = peer_ended ? read_at_once(socket, asio::buffer(scratch))
                                : co_await socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec || n == 0) co_return;
      drained += n;
    }
  };
  co_await (drain() || deadline.async_wait(kAwait));
  socket.close(ignored);
}

// What a watch on a socket that is not being read reports.
enum class PeerEvent { kNothing, kEndOfStream, kReset };
// What it watches for: the end of stream and a reset, or, once the end of
// stream has been seen (it stays reported for ever), a reset alone.
enum class PeerInterest { kEndOfStreamOrReset, kReset };

// Tells when a client hangs up while its socket is not being read: an epoll
// descriptor of its own that watches the one socket, itself watched by the
// loop. Linux reports the peer's end of stream as EPOLLRDHUP and a reset as
// EPOLLERR or EPOLLHUP, without a read; Asio's reactor never asks for
// EPOLLRDHUP, and reading is what the watch must not do once it holds all
// the pipelined input it may. The descriptor exists only while it is used.
class PeerWatch {
 public:
  explicit PeerWatch(const Executor& loop) : descriptor_(loop) {}
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  // The epoll descriptor is epoll_'s; the loop only borrows it.
  ~PeerWatch() {
    if (descriptor_.is_open()) descriptor_.release();
  }

  // Watches socket_fd for interest; false when no descriptor or memory is
  // left for the watch, which then sees nothing.
  bool watch(int socket_fd, PeerInterest interest) {
    epoll_event event{};
    // EPOLLERR and EPOLLHUP are always reported.
    event.events = interest == PeerInterest::kEndOfStreamOrReset ? std::uint32_t{EPOLLRDHUP} : 0;
    if (epoll_) return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket_fd, &event) == 0;
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, socket_fd, &event) != 0) return false;
    beast::error_code ec;
    descriptor_.assign(epoll.get(), ec);
    if (ec) return false;
    epoll_ = std::move(epoll);
    return true;
  }

  // Waits until the socket shows what is watched for; kNothing once cancelled.
  Task<PeerEvent> wait() {
    for (;;) {
      auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
      if (ec) co_return PeerEvent::kNothing;
      epoll_event event{};
      if (::epoll_wait(epoll_.get(), &event, 1, 0) != 1) continue;
      if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) co_return PeerEvent::kReset;
      if ((event.events & EPOLLRDHUP) != 0) co_return PeerEvent::kEndOfStream;
    }
  }

  void cancel() {
    beast::error_code ignored;
    if (descriptor_.is_open()) descriptor_.cancel(ignored);
  }

 private:
  UniqueFd epoll_;
  asio::posix::basic_stream_descriptor<Executor> descriptor_;
};

struct PendingAnswer;

// The connections whose client has ended its side while their /health
// request waits for its probes, oldest first.
struct EndedPeers {
  std::list<PendingAnswer*> waiting;
};

// A /health request on its way through a worker. The worker fills probed;
// everything else but abandoned belongs to the loop.
struct PendingAnswer {
  explicit PendingAnswer(RequestHeader request) : request(std::move(request)) {}
  RequestHeader request;
  std::atomic<bool> abandoned{false};
  std::optional<Response> probed;
  std::optional<Response> answer;
  // Set when its client ended its side too long ago, or when more such
  // clients wait than are kept.
  bool evicted = false;
  // Where this one stands among them, once its client has ended its side.
  std::optional<std::list<PendingAnswer*>::iterator> ended_entry;
  // What the connection waits on meanwhile, any of them set; the answer, or
  // eviction, cancels them. They live in the connection's frame, which sets
  // abandoned and leaves EndedPeers before it lets them go.
  Socket* socket = nullptr;
  PeerWatch* watch = nullptr;
  Timer* pause = nullptr;

  void wake() {
    beast::error_code ignored;
    if (socket != nullptr) socket->cancel(ignored);
    if (watch != nullptr) watch->cancel();
    if (pause != nullptr) pause->cancel();
  }
};

// Counts pending among the connections whose client has ended its side;
// past kMostEndedKept, drops the one that has waited longest.
void count_ended(EndedPeers& ended, PendingAnswer& pending) {
  pending.ended_entry = ended.waiting.insert(ended.waiting.end(), &pending);
  if (ended.waiting.size() <= kMostEndedKept) return;
  PendingAnswer& oldest = *ended.waiting.front();
  ended.waiting.pop_front();
  oldest.ended_entry.reset();
  oldest.evicted = true;
  oldest.wake();
}

// Runs health() on a worker and, while it runs, watches the socket. A
// client that hangs up with a reset has its request dropped, never probed if
// still queued, its answer thrown away if being probed, and gets nothing
// back; so does one whose write fails later. An end of stream only ends the
// reading: a client that sends its request and then shuts down its sending
// side still waits for the answer, and from the server's side it looks
// exactly like one that has closed altogether, which only the write of the
// answer tells apart. Such connections are kept for kEndedKeptFor, and up
// to kMostEndedKept at once.
//
// Pipelined requests that arrive meanwhile stay in buffer for the parser;
// past kPipelinedLimit the watch stops reading and watches the socket
// through a PeerWatch instead, which sees the end of stream and the reset
// without taking in more. The answer ends the watch by cancelling the read
// (or the wait) it sits on, which costs one completion instead of a second
// coroutine and a channel.
Task<std::optional<Response>> probe_or_hangup(WorkerPool& workers, EndedPeers& ended,
                                              RequestHeader request, Socket& socket,
                                              beast::flat_buffer& buffer, bool& peer_ended) {
  auto pending = std::make_shared<PendingAnswer>(std::move(request));
  pending->socket = &socket;
  // However the coroutine ends from here on, even by an exception, the
  // hand-over and EndedPeers must no longer reach into this frame.
  struct Leave {
    PendingAnswer& pending;
    EndedPeers& ended;
    ~Leave() {
      pending.abandoned = true;
      pending.socket = nullptr;
      pending.watch = nullptr;
      pending.pause = nullptr;
      if (pending.ended_entry) ended.waiting.erase(*pending.ended_entry);
      pending.ended_entry.reset();
    }
  } leave{*pending, ended};
  Executor loop = socket.get_executor();
  // The queue holds the request only weakly: one whose client hung up while
  // it waited costs nothing once the connection is gone, however long every
  // worker stays stuck.
  std::weak_ptr<PendingAnswer> queued = pending;
  workers.submit(
      [queued] {
        auto pending = queued.lock();
        if (!pending || pending->abandoned.load()) return;
        unsigned version = pending->request.version() == 10 ? 10 : 11;
        try {
          pending->probed.emplace(http::status::ok, version);
          health(*pending->probed, pending->request);
        } catch (...) {
          // The probes do not throw, but running out of memory can; the
          // monitor then hears that the host could not be judged, and the
          // daemon carries on.
          pending->probed.emplace(http::status::internal_server_error, version);
          pending->probed->body() = error_body(http::status::internal_server_error);
        }
      },
      // The socket belongs to the event loop, so the answer is handed over there.
      [queued, loop] {
        auto pending = queued.lock();
        if (!pending || !pending->probed) return;
        asio::post(loop, [pending] {
          if (pending->abandoned.load()) return;
          pending->answer = std::move(pending->probed);
          pending->wake();
        });
      },
      queued);

  std::optional<PeerWatch> watch;
  std::optional<PeerInterest> watching;
  bool watch_works = false;
  std::optional<Timer> pause;
  std::optional<Timer> ended_deadline;

  auto end_of_stream = [&] {
    peer_ended = true;
    count_ended(ended, *pending);
    // The handler holds its own reference: it may still run once this frame
    // is gone, and then finds nothing to wake.
    ended_deadline.emplace(loop, kEndedKeptFor);
    ended_deadline->async_wait([pending](const beast::error_code& ec) {
      if (ec || pending->answer) return;
      pending->evicted = true;
      pending->wake();
    });
  };
  // A request pipelined behind one whose client had already ended its side
  // waits as that one did.
  if (peer_ended) end_of_stream();
  while (!pending->answer) {
    if (pending->evicted) co_return std::nullopt;
    if (!peer_ended && buffer.size() < kPipelinedLimit) {
      // Reads no more than the buffer already holds room for, so that it
      // only grows with what actually arrives.
      auto room = beast::read_size(buffer, kPipelinedLimit - buffer.size());
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kAwait);
      buffer.commit(n);
      if (pending->answer) break;
      if (ec == asio::error::eof) {
        end_of_stream();
      } else if (ec) {
        co_return std::nullopt;
      }
      continue;
    }
    PeerInterest wanted = peer_ended ? PeerInterest::kReset : PeerInterest::kEndOfStreamOrReset;
    if (watching != wanted) {
      if (!watch) {
        watch.emplace(loop);
        pending->watch = &*watch;
      }
      watch_works = watch->watch(socket.native_handle(), wanted);
      watching = wanted;
    }
    if (!watch_works) {
      // No descriptor left for a watch: only the answer or eviction ends
      // the wait.
      if (!pause) {
        pause.emplace(loop, Timer::time_point::max());
        pending->pause = &*pause;
      }
      co_await pause->async_wait(kAwait);
      continue;
    }
    PeerEvent event = co_await watch->wait();
    if (pending->answer) break;
    if (event == PeerEvent::kReset) co_return std::nullopt;
    if (event == PeerEvent::kEndOfStream) end_of_stream();
  }
  co_return std::move(pending->answer);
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
                                     RequestParser& parser, ReadUntil until, bool peer_ended) {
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
    auto [read_ec, n] = peer_ended ? read_at_once(socket, buffer.prepare(room))
                                   : co_await socket.async_read_some(buffer.prepare(room), kAwait);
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
Task<> refuse(Socket& socket, beast::error_code ec, bool peer_ended) {
  if (auto status = status_for_read_error(ec)) {
    Response answer(*status, 11);
    answer.body() = error_body(*status);
    co_await write_wire(socket, framed_answer_bytes(answer, false, false));
    co_await linger_and_close(socket, peer_ended);
  }
}

Task<Next> answer_health(WorkerPool& workers, EndedPeers& ended, RequestHeader request,
                         Socket& socket, beast::flat_buffer& buffer, bool& peer_ended,
                         bool keep_alive, bool head) {
  auto answer =
      co_await probe_or_hangup(workers, ended, std::move(request), socket, buffer, peer_ended);
  if (!answer) co_return Next::kClose;
  co_await write_wire(socket, framed_answer_bytes(*answer, keep_alive, head));
  co_return Next::kNextRequest;
}

// Reads, routes and answers one request.
// peer_ended tells whether the client's end of stream has been seen, and is
// set when it is.
Task<Next> serve_request(Socket& socket, beast::flat_buffer& buffer, bool& peer_ended,
                         WorkerPool& workers, EndedPeers& ended) {
  RequestParser parser;
  limit_request(parser);
  beast::error_code ec =
      co_await read_request(socket, buffer, parser, ReadUntil::kHeader, peer_ended);
  if (!ec && !parser.is_done()) {
    const auto& expect = parser.get()[http::field::expect];
    if (parser.get().version() >= 11 && beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [write_ec, written] =
          co_await asio::async_write(socket, asio::buffer(kContinue), kAwait);
      if (write_ec) co_return Next::kClose;
    }
    ec = co_await read_request(socket, buffer, parser, ReadUntil::kMessage, peer_ended);
  }
  if (!ec) ec = request_fault(parser);
  if (ec) {
    co_await refuse(socket, ec, peer_ended);
    co_return Next::kClose;
  }

  bool keep_alive = parser.get().keep_alive();
  bool head = parser.get().method() == http::verb::head;
  unsigned version = parser.get().version() == 10 ? 10 : 11;
  if (route_for(parser.get().target()) == Route::kHealth) {
    if (co_await answer_health(workers, ended, std::move(parser.release().base()), socket, buffer,
                               peer_ended, keep_alive, head) == Next::kClose) {
      co_return Next::kClose;
    }
  } else {
    co_await write_wire(socket, not_found_wire(version, keep_alive, head));
  }
  if (!keep_alive) {
    co_await linger_and_close(socket, peer_ended);
    co_return Next::kClose;
  }
  co_return Next::kNextRequest;
}

// Between requests a connection waits with nothing but a read pending, and
// only bytes that arrive make a request's parser and frames: monitoring
// keeps many connections open that each ask now and then.
Task<> serve_connection(Socket socket, WorkerPool& workers, ConnectionBudget& budget,
                        EndedPeers& ended) {
  struct Release {
    ConnectionBudget& budget;
    ~Release() { --budget.open; }
  } release{budget};
  beast::flat_buffer buffer;
  bool peer_ended = false;
  for (;;) {
    if (buffer.size() == 0) {
      if (buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
      // With other connections open, their requests may be waiting. Serving
      // them first gives this client time to send its next request, so the
      // read below mostly finds it instead of failing once and waiting for
      // the reactor: a system call less an answer under load (the gain in
      // answers a second is in bench/README.md). Alone, it would only cost.
      if (budget.open > 1) co_await asio::post(socket.get_executor(), kUseAwaitable);
      // What read_request would do first with an empty buffer; a client that
      // goes away before its next request gets nothing either way.
      auto room = beast::read_size(buffer, kReadBytes);
      auto [ec, n] = peer_ended ? read_at_once(socket, buffer.prepare(room))
                                : co_await socket.async_read_some(buffer.prepare(room), kAwait);
      buffer.commit(n);
      if (ec || n == 0) co_return;
    }
    if (co_await serve_request(socket, buffer, peer_ended, workers, ended) == Next::kClose) {
      co_return;
    }
  }
}

// Turns on TCP keepalive with the times above; a socket that refuses keeps
// working without it.
void keep_alive_probes(Socket& socket) {
  int fd = socket.native_handle();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
               sizeof kKeepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

Task<> accept_connections(Acceptor& acceptor, WorkerPool& workers, ConnectionBudget& budget,
                          EndedPeers& ended) {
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
    keep_alive_probes(socket);
    ++budget.open;
    asio::co_spawn(acceptor.get_executor(),
                   serve_connection(std::move(socket), workers, budget, ended), asio::detached);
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

// Opens, binds and listens; the error of the step that failed, if one did.
beast::error_code open_listener(Acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Whether a failure to open the dual-stack listener means the host has no
// IPv6 at all: the kernel has no IPv6 sockets, or no address to bind [::]
// to. Any other failure, such as another program holding [::] for IPv6
// alone, is the listener failing, and an IPv4 listener would hide it.
bool host_lacks_ipv6(const beast::error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec == std::errc::address_not_available;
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
  beast::error_code ec = open_listener(acceptor, tcp::endpoint(asio::ip::address_v6::any(), port));
  if (ec && host_lacks_ipv6(ec)) {
    ec = open_listener(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
  }
  if (ec) return;
  static ConnectionBudget budget{.open = 0, .most = connection_budget()};
  static EndedPeers ended;
  asio::co_spawn(loop, accept_connections(acceptor, workers, budget, ended),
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
