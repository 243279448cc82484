#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "server/answer_writer.h"
#include "server/asio_types.h"
#include "server/hangup_watch.h"
#include "server/http_request.h"
#include "server/listener.h"

// What a read hands back: its error, and the bytes it read.
using ReadResult = std::tuple<boost::beast::error_code, std::size_t>;

// One client's connection: its socket, the bytes read from it and not yet
// parsed, and whether the client has ended its side. It reads, routes and
// answers requests one after another, and closes with linger.
class Connection {
 public:
  Connection(Socket socket, ConnectionSlot slot, const ProbeService& service);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Executor executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  // Whether the client's end of stream has been seen.
  bool peer_ended() const { return peer_ended_; }
  void note_end_of_stream() { peer_ended_ = true; }
  // How many connections are open now, this one included.
  std::size_t open_connections() const { return slot_.open_connections(); }
  // Waits for or reads a request, and may be closed to make room.
  void idle() { slot_.idle(); }
  // Tells the budget how much the read buffer holds now.
  void account_buffer();
  // Whether the read buffer may grow to bytes within the budget.
  bool may_buffer(std::size_t bytes) const;

  // Reads what the client sent into room. Once the client's end of stream
  // has been seen, it reads at once instead of waiting for the loop: the
  // kernel tells the loop of the end once and never again, so a read that
  // waited for the loop would wait for ever; but after the end a read never
  // blocks, it finds data or the end again. The first form is for an idle
  // connection, and is cancelled when it is closed to make room (it then
  // fails with operation_aborted); the second, for one whose request is
  // being answered, only through woken.
  Task<ReadResult> read_some(boost::asio::mutable_buffer room);
  Task<ReadResult> read_some(boost::asio::mutable_buffer room,
                             boost::asio::cancellation_slot woken);

  // What the connection does once a request is dealt with.
  enum class Next { kNextRequest, kClose };
  // Reads, routes and answers one request, whose first bytes the buffer
  // holds.
  Task<Next> serve_request();

 private:
  enum class ReadUntil { kHeader, kMessage };
  Task<boost::beast::error_code> read_request(RequestParser& parser, ReadUntil until);
  Task<ReadResult> read_now(boost::asio::mutable_buffer room);
  static Task<ReadResult> aborted_read();
  // Probes the host while watching the client, and sends the answer;
  // kClose when the client went away unanswered.
  Task<Next> answer_health(RequestHeader request, AnswerForm form);
  Task<> send(std::string_view wire);
  Task<> refuse(boost::beast::error_code ec);
  Task<> linger_and_close();

  Socket socket_;
  boost::beast::flat_buffer buffer_;
  bool peer_ended_ = false;
  ConnectionSlot slot_;
  const ProbeService& service_;
};

// The 404 answer to any path but /health in form, made once for each form.
const std::string& not_found_answer(const AnswerForm& form);

// Serves socket until it closes. Between requests a connection waits with
// nothing but a read pending, and only bytes that arrive make a request's
// parser and frames: monitoring keeps many connections open that each ask
// now and then.
Task<> serve_connection(Socket socket, ConnectionSlot slot, const ProbeService& service);
