#include "server/connection.h"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <optional>
#include <variant>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
// After an answer that closes the connection, how long and how much the
// server still reads, so the answer is not lost to a reset from unread input.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = std::size_t{1024} * 1024;
// The most a request read asks of the socket at once, as Beast's own reads.
constexpr std::size_t kReadBytes = std::size_t{64} * 1024;
// The most a connection's read buffer holds. The parser keeps in it what it
// has not taken yet: a header up to its limit, and the line of a chunk's
// size, extensions or trailer, which has no limit of its own; past this bound
// the request is refused. The watch over a probed request reads pipelined
// input up to its own limit.
constexpr std::size_t kBufferLimit = kHeaderLimit;
static_assert(kBufferLimit >= kPipelinedLimit);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether a request whose body is still to come asks to be told to send it.
bool asks_to_continue(const RequestHeader& request) {
  return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
}

}  // namespace

const std::string& not_found_answer(const AnswerForm& form) {
  auto index = [](unsigned version, AfterAnswer after, AnswerBody body) {
    return (version == 11 ? 1U : 0U) | (after == AfterAnswer::kKeepOpen ? 2U : 0U) |
           (body == AnswerBody::kLeftOut ? 4U : 0U);
  };
  static const auto forms = [&index] {
    std::array<std::string, 8> made;
    for (unsigned version : {10U, 11U}) {
      for (AfterAnswer after : {AfterAnswer::kKeepOpen, AfterAnswer::kClose}) {
        for (AnswerBody body : {AnswerBody::kSent, AnswerBody::kLeftOut}) {
          Answer answer(http::status::not_found, version);
          answer.body() = kNotFoundBody;
          answer.set("X-Content-Type-Options", "nosniff");
          made[index(version, after, body)] =
              finish_answer(answer, {.version = version, .after = after, .body = body});
        }
      }
    }
    return made;
  }();
  return forms[index(form.version, form.after, form.body)];
}

// The connection's life, until the client goes or an answer closes.
Task<> serve_connection(Socket socket, ConnectionSlot slot, const ServingContext& context) {
  Connection connection(std::move(socket), std::move(slot), context);
  beast::flat_buffer& buffer = connection.buffer_;
  for (;;) {
    if (connection.between_requests()) {
      co_await asio::post(connection.executor(), kAwaitThrowing);
      // Closed for room meanwhile.
      if (!connection.socket_.is_open()) co_return;
    }
    if (buffer.size() == 0) {
      // What read_request would do first with an empty buffer, here on the
      // socket's own read, so that a connection waiting for its next
      // request holds no frame but this one; a client that goes away
      // before its next request gets nothing either way.
      auto [ec, n] =
          co_await connection.read_into(buffer.prepare(beast::read_size(buffer, kReadBytes)));
      connection.took_in_may_close(ec, n);
      if (ec || n == 0) co_return;
    }
    if (co_await connection.serve_request() == Connection::Next::kClose) co_return;
  }
}

// A coroutine of its own, so that a parser and what makes an answer take
// room only while a request is served, not while the connection waits.
Task<Connection::Next> Connection::serve_request() {
  RequestParser parser;
  if (beast::error_code ec = co_await read_request(parser)) {
    co_await refuse(ec);
    co_return Next::kClose;
  }
  // A whole request: from here until its answer is sent, the connection is
  // closed for room only after those that have less done for them.
  slot_.now(ConnectionSlot::Doing::kAnswering, buffer_.size() != 0);
  AnswerForm form = answer_form(parser.get());
  std::optional<std::string> health;
  if (route_for(parser.get().target()) == Route::kHealth) {
    health = co_await answer_health(std::move(parser.release().base()), form);
    if (!health) co_return Next::kClose;
  }
  if (!co_await send(health ? *health : not_found_answer(form))) co_return Next::kClose;
  if (form.after == AfterAnswer::kClose) {
    co_await linger_and_close();
    co_return Next::kClose;
  }
  co_return Next::kNextRequest;
}

// A coroutine of its own, so that the watch and the answer take room only
// while /health is answered.
Task<std::optional<std::string>> Connection::answer_health(RequestHeader request, AnswerForm form) {
  HangupWatch watch(context_, executor(), std::move(request), form.version, slot_.client(),
                    peer_ended_);
  asio::cancellation_slot woken = watch.wake_slot();
  WatchVerdict verdict = watch.verdict();
  while (verdict == WatchVerdict::kWaitOn) {
    auto [ec, n] = co_await wait_on_client(woken);
    verdict = watch.judge_wait(news_of_client(ec, n));
  }
  peer_watch_.reset();
  if (verdict == WatchVerdict::kDropped) co_return std::nullopt;
  Answer answer = watch.take_answer();
  co_return finish_answer(answer, form);
}

bool Connection::between_requests() {
  slot_.now(ConnectionSlot::Doing::kIdle, buffer_.size() != 0);
  if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) {
    buffer_.shrink_to_fit();
    slot_.buffer_holds_may_close(buffer_.capacity());
  }
  // One answer a turn: with other connections open, this one lets every
  // other that is ready run before its next request, pipelined or not, so
  // a client's pipeline never runs ahead of another client's first
  // request, and the listener's next turn comes after one answer from
  // each. With an empty buffer this also gives the client time to send
  // its next request, so the read after mostly finds it instead of
  // failing once and waiting for the reactor: a system call less an
  // answer under load (the gain is in bench/README.md). Alone, it would
  // only cost.
  return slot_.open_connections() > 1;
}

Connection::Connection(Socket&& socket, ConnectionSlot&& slot, const ServingContext& context)
    : socket_(std::move(socket)),
      buffer_(kBufferLimit),
      slot_(std::move(slot), *this),
      context_(context) {}

void Connection::close_now() {
  // The peer watch first, while the socket's descriptor is still its own.
  if (peer_watch_) peer_watch_->forget();
  beast::error_code ignored;
  socket_.close(ignored);
}

Task<Connection::ReadResult> Connection::read_now(asio::mutable_buffer room) {
  beast::error_code ec;
  std::size_t n = socket_.read_some(room, ec);
  co_return ReadResult{ec, n};
}

Task<Connection::ReadResult> Connection::read_into(asio::mutable_buffer room) {
  if (peer_ended_) return read_now(room);
  return socket_.async_read_some(room, kAwaitNoThrow);
}

Task<Connection::ReadResult> Connection::read_into(asio::mutable_buffer room,
                                                   asio::cancellation_slot woken) {
  if (peer_ended_) return read_now(room);
  return socket_.async_read_some(room, asio::bind_cancellation_slot(woken, kAwaitNoThrow));
}

void Connection::took_in_may_close(const beast::error_code& ec, std::size_t n) {
  buffer_.commit(n);
  slot_.buffer_holds_may_close(buffer_.capacity());
  if (ec == asio::error::eof) peer_ended_ = true;
}

// Reads from the socket into the buffer and feeds the parser until it holds
// a whole message, exactly as http::async_read does: bytes already buffered
// are parsed first, an end of stream is end_of_stream before any byte of the
// request and whatever the parser makes of it after. It does so in this one
// coroutine instead of Beast's layers of composed operations, which cost a
// large part of a 404 answer's instructions and memory for every connection
// waiting for its next request. Empty lines before the request line are
// dropped, and the header is handed to the parser only once it is whole (or
// as long as a whole header may be, for the parser to refuse), so that its
// version and line ends can be read first: Beast's parser looks only at a
// whole header, so this waits no longer than it would. The parser stops
// after the header, which is judged before any of the body is read.
Task<beast::error_code> Connection::read_request(RequestParser& parser) {
  limit_request(parser);
  parser.eager(false);
  beast::error_code ec;
  bool line_read = false;
  RequestStartReader start_reader;
  while (!parser.is_done()) {
    if (!line_read && buffer_.size() != 0) {
      auto data = buffer_.data();
      RequestStart start = start_reader.read({static_cast<char*>(data.data()), data.size()});
      buffer_.consume(start.empty_lines);
      if (start.fault) co_return start.fault;
      line_read = start.header_whole || buffer_.size() >= kHeaderLimit;
    }
    if (line_read && buffer_.size() != 0) {
      bool header_was_done = parser.is_header_done();
      buffer_.consume(parser.put(buffer_.data(), ec));
      bool more_needed = ec == http::error::need_more;
      if (more_needed) ec = {};
      // A trailer line past the bound is refused as an over-long chunk line
      // is, whatever the parser calls it: some versions of Beast count the
      // trailer against the header's limit, others leave it to the read
      // buffer's bound.
      if (ec == http::error::header_limit && header_was_done) {
        co_return http::error::buffer_overflow;
      }
      if (ec) co_return ec;
      if (!header_was_done && parser.is_header_done()) {
        if (beast::error_code fault = request_fault(parser)) co_return fault;
        if (!parser.is_done() && asks_to_continue(parser.get()) && !co_await send(kContinue)) {
          co_return asio::error::connection_aborted;
        }
        parser.eager(true);
      }
      if (!more_needed) continue;
    }
    std::size_t room = beast::read_size(buffer_, kReadBytes);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [read_ec, n] = co_await read_into(buffer_.prepare(room));
    took_in_may_close(read_ec, n);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
  co_return ec;
}

Task<> Connection::refuse(beast::error_code ec) {
  if (auto status = status_for_read_error(ec)) {
    Answer answer(*status, 11);
    answer.body() = error_body(*status);
    if (co_await send(finish_answer(answer, {.version = 11, .after = AfterAnswer::kClose}))) {
      co_await linger_and_close();
    }
  }
}

Task<Connection::ReadResult> Connection::wait_on_client(asio::cancellation_slot woken) {
  // Reads no more than the buffer already holds room for, so that it only
  // grows with what actually arrives, and only while all connections'
  // buffers are within their budget.
  std::size_t room = buffer_.size() < kPipelinedLimit
                         ? beast::read_size(buffer_, kPipelinedLimit - buffer_.size())
                         : 0;
  if (!peer_ended_ && room != 0 && slot_.room_for(buffer_.size() + room)) {
    return read_into(buffer_.prepare(room), woken);
  }
  return watch_peer(woken);
}

ClientNews Connection::news_of_client(const beast::error_code& ec, std::size_t n) {
  took_in_may_close(ec, n);
  // Nothing takes from the buffer while the request waits: bytes that came
  // are pipelined requests waiting.
  if (n != 0) slot_.now(ConnectionSlot::Doing::kAnswering, true);
  // What the wait met counts even when the answer has come: a read may have
  // completed before the answer woke it, and the loop hears of the client's
  // end or reset only once, so a later read that waited for it would wait
  // for ever.
  if (ec == asio::error::eof) return ClientNews::kEnded;
  if (ec && ec != asio::error::operation_aborted) return ClientNews::kGone;
  return ClientNews::kNothing;
}

Task<Connection::ReadResult> Connection::watch_peer(asio::cancellation_slot woken) {
  PeerInterest wanted = peer_ended_ ? PeerInterest::kReset : PeerInterest::kEndOfStreamOrReset;
  // An event disarms the watch, so it is armed again for each wait.
  if (!peer_watch_) peer_watch_ = std::make_unique<PeerWatch>(context_.watches);
  if (!peer_watch_->watch(socket_.native_handle(), wanted)) {
    // No room for a watch: only the answer or eviction ends the wait.
    Timer until_woken(executor(), Timer::time_point::max());
    co_await until_woken.async_wait(asio::bind_cancellation_slot(woken, kAwaitNoThrow));
    co_return ReadResult{asio::error::operation_aborted, 0};
  }
  PeerEvent event = co_await peer_watch_->wait(woken);
  if (event == PeerEvent::kReset) co_return ReadResult{asio::error::connection_reset, 0};
  if (event == PeerEvent::kEndOfStream && !peer_ended_) co_return ReadResult{asio::error::eof, 0};
  co_return ReadResult{asio::error::operation_aborted, 0};
}

// Sockets are in non-blocking mode, so the direct write never blocks the
// loop. An asynchronous write that completes at once would still cost a
// trip through the loop's queue and one more epoll_wait for every answer.
Task<bool> Connection::send(std::string_view wire) {
  beast::error_code ec;
  std::size_t sent = socket_.write_some(asio::buffer(wire), ec);
  if (ec && ec != asio::error::would_block) co_return false;
  if (sent == wire.size()) co_return true;
  co_return co_await send_waiting(wire.substr(sent));
}

Task<bool> Connection::send_waiting(std::string_view rest) {
  Timer::time_point last_taken = Timer::clock_type::now();
  auto ended = co_await (write_rest(rest, last_taken) || bound_waiting_write(last_taken));
  slot_.write_moved_on();
  co_return ended.index() == 0 && std::get<0>(ended);
}

// A loop of the socket's own writes instead of asio::async_write: a close
// ends each of them at once, and each that takes bytes tells the bound.
Task<bool> Connection::write_rest(std::string_view& rest, Timer::time_point& last_taken) {
  while (!rest.empty()) {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(rest), kAwaitNoThrow);
    if (ec) co_return false;
    rest.remove_prefix(n);
    last_taken = Timer::clock_type::now();
  }
  co_return true;
}

Task<> Connection::bound_waiting_write(const Timer::time_point& last_taken) {
  const WriteBounds& bounds = context_.writes;
  Timer timer(executor(), last_taken + bounds.stalled_after);
  if (auto [ec] = co_await timer.async_wait(kAwaitNoThrow); ec) co_return;
  slot_.write_stalled();
  for (;;) {
    Timer::time_point give_up = last_taken + bounds.give_up_after_last_byte;
    if (Timer::clock_type::now() >= give_up) break;
    timer.expires_at(give_up);
    if (auto [ec] = co_await timer.async_wait(kAwaitNoThrow); ec) co_return;
  }
  close_now();
}

// Closes the connection after a last answer. Input the client sent after the
// request would make the kernel reset the connection, and a reset can
// destroy the answer before the client reads it, so the server stops sending
// and reads a little more before closing.
Task<> Connection::linger_and_close() {
  slot_.now(ConnectionSlot::Doing::kIdle);
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  Timer deadline(executor(), kLingerTime);
  auto drain = [this]() -> Task<> {
    std::array<char, 4096> scratch;
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      auto [ec, n] = co_await read_into(asio::buffer(scratch));
      if (ec || n == 0) co_return;
      drained += n;
    }
  };
  co_await (drain() || deadline.async_wait(kAwaitNoThrow));
  socket_.close(ignored);
}
