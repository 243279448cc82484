#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "server/answer_writer.h"
#include "server/asio_types.h"
#include "server/connection_budget.h"
#include "server/hangup_watch.h"
#include "server/http_request.h"
#include "server/peer_watch.h"
#include "server/serving_context.h"

// The 404 answer to any path but /health in form, made once for each form.
const std::string& not_found_answer(const AnswerForm& form);

// One client's connection: its socket, the bytes read from it and not yet
// parsed, and whether the client has ended its side. It alone reads and
// writes the socket: it reads, routes and answers requests one after
// another, watches its client while a request is probed, and closes with
// linger. Closed from outside (for room) or by its own bound on a write, it
// closes its socket at once, which ends whatever it waits on.
class Connection final : private ClosableConnection {
 public:
  friend Task<> serve_connection(Socket socket, ConnectionSlot slot, const ServingContext& context);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

 private:
  using ReadResult = std::tuple<boost::beast::error_code, std::size_t>;
  enum class Next { kNextRequest, kClose };

  Connection(Socket&& socket, ConnectionSlot&& slot, const ServingContext& context);

  Executor executor() { return socket_.get_executor(); }
  void close_now() override;

  // Between two requests: tells the budget so and gives back a large read
  // buffer; whether other connections are open, which then run first.
  bool between_requests();
  // Reads, handles and answers one request, whose first bytes the buffer
  // holds: each step bounded (the buffer and the parser's limits, the
  // watch over the probe, the bounds on writes).
  Task<Next> serve_request();
  // Reads a whole request into parser: the header, judged as soon as it is
  // whole (a 100 Continue sent when it asks for one), then the body.
  Task<boost::beast::error_code> read_request(RequestParser& parser);
  // Probes the host for request while watching the client; the answer's
  // bytes in form, or none when the client went away or was dropped.
  Task<std::optional<std::string>> answer_health(RequestHeader request, AnswerForm form);
  // Answers a request that could not be read with its error status, if it
  // has one, and closes.
  Task<> refuse(boost::beast::error_code ec);
  Task<> linger_and_close();

  // Reads what the client sent into room, the socket's own operation, not a
  // coroutine of its own: every idle connection waits here, and a frame more
  // would be memory more for each. Once the client's end of stream has been
  // seen, it reads at once instead of waiting for the loop: the kernel tells
  // the loop of the end once and never again, so a read that waited for the
  // loop would wait for ever; but after the end a read never blocks, it
  // finds data or the end again. The second form ends early when woken is
  // cancelled.
  Task<ReadResult> read_into(boost::asio::mutable_buffer room);
  Task<ReadResult> read_into(boost::asio::mutable_buffer room,
                             boost::asio::cancellation_slot woken);
  Task<ReadResult> read_now(boost::asio::mutable_buffer room);
  // Commits the n bytes a read brought, tells the budget what the buffer
  // holds (which may close this connection), and notes the client's end of
  // stream.
  void took_in_may_close(const boost::beast::error_code& ec, std::size_t n);

  // Waits until the client does something or woken is cancelled, while a
  // request is probed; news_of_client() then tells what it was. Pipelined
  // requests that arrive meanwhile stay in the buffer for the parser; past
  // kPipelinedLimit, or past the budget's bytes, it stops reading and
  // watches the socket through a PeerWatch instead, which sees the end of
  // stream and the reset without taking in more. Reading, it is the
  // socket's own operation, without a frame of its own.
  Task<ReadResult> wait_on_client(boost::asio::cancellation_slot woken);
  Task<ReadResult> watch_peer(boost::asio::cancellation_slot woken);
  // Takes in what the wait brought, tells the budget when pipelined
  // requests came, and says what the client did.
  ClientNews news_of_client(const boost::beast::error_code& ec, std::size_t n);

  // Writes wire whole; false when the write failed or the connection was
  // closed meanwhile. It writes at once what the socket takes, which is
  // all of it unless the client has stopped reading; only what is left
  // waits for the client, under the bounds on writes.
  Task<bool> send(std::string_view wire);
  Task<bool> send_waiting(std::string_view rest);
  Task<bool> write_rest(std::string_view& rest, Timer::time_point& last_taken);
  // While the write waits: once it has waited for the stalled time, the
  // connection is closable for room; once the client has taken nothing
  // for the time to give up, the connection is closed.
  Task<> bound_waiting_write(const Timer::time_point& last_taken);

  Socket socket_;
  boost::beast::flat_buffer buffer_;
  bool peer_ended_ = false;
  ConnectionSlot slot_;
  const ServingContext& context_;
  // The watch on the socket while a probed request has stopped reading.
  std::unique_ptr<PeerWatch> peer_watch_;
};

// Serves socket, with its place in the budget, until it closes: one request
// after another, each read, handled and answered in turn. Between requests
// a connection waits with nothing but a read pending, and only bytes that
// arrive make a request's parser and frames: monitoring keeps many
// connections open that each ask now and then.
Task<> serve_connection(Socket socket, ConnectionSlot slot, const ServingContext& context);
