#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "server/asio_types.h"

// The listener: the listening socket, the accept loop, and the budget of
// connections that the open-file limit allows.

// The most connections open at once, whatever the open-file limit allows.
// An idle connection costs about 2 KiB, so this many, with
// kMostBufferedBytes, keep the daemon within 64 MiB.
inline constexpr std::size_t kMostConnections = 16384;
// The most that all connections' read buffers may hold beyond the small
// buffer each keeps between requests: requests not yet complete, and input
// pipelined behind one being answered.
inline constexpr std::size_t kMostBufferedBytes = std::size_t{12} << 20;

// A connection between requests keeps at most this much read buffer; more,
// once a large request or a pipelined burst has been read, is given back.
inline constexpr std::size_t kIdleBufferBytes = 512;

class ConnectionSlot;

// The connections open now and what they may take: how many may be open,
// the bytes their read buffers hold, and which are idle. An idle connection
// has no whole request waiting for its answer: it waits for a request or is
// partway through one. Idle ones are what is closed to make room; one whose
// request is being answered never is.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t most, std::size_t most_buffered = kMostBufferedBytes)
      : most_(most), most_buffered_(most_buffered) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  std::size_t open() const { return open_; }
  bool full() const { return open_ >= most_; }
  std::size_t buffered() const { return buffered_; }

  // Closes the connection that has been idle longest, to make room for a new
  // one. False when none is idle, or one closed for room has not gone yet.
  bool close_oldest_idle();

  // Called on the loop each time a connection has gone.
  std::function<void()> after_close;

 private:
  friend class ConnectionSlot;
  using ListHook = boost::intrusive::list_member_hook<>;
  // One connection's place. It is on the lists through hooks of its own, so
  // that a connection going idle and busy again for every request allocates
  // nothing.
  struct Place {
    boost::asio::cancellation_signal close;
    bool closing = false;
    std::size_t buffered = 0;
    ListHook idle_hook;
    ListHook holding_hook;
    bool idle() const { return idle_hook.is_linked(); }
    bool holding() const { return holding_hook.is_linked(); }
  };
  // Named, so that no declarator follows the member pointer's "::*", which
  // clang-format 14 and 19 lay out one way and 21 another.
  using PlaceHook = ListHook Place::*;
  template <PlaceHook Hook>
  using PlaceList =
      boost::intrusive::list<Place, boost::intrusive::member_hook<Place, ListHook, Hook>>;

  void close_for_room(Place& place);
  void leave_lists(Place& place);
  // Puts place on the list of idle connections holding buffered bytes, or
  // takes it off.
  void set_holding(Place& place, bool holding);

  std::size_t most_;
  std::size_t most_buffered_;
  std::size_t open_ = 0;
  std::size_t buffered_ = 0;
  // Buffered bytes of connections closed for room that have not gone yet.
  std::size_t buffered_closing_ = 0;
  std::size_t closing_ = 0;
  // Idle connections, idle longest first; and of those, the ones holding
  // buffered bytes, holding them longest first.
  PlaceList<&Place::idle_hook> idle_;
  PlaceList<&Place::holding_hook> holding_;
};

// One connection's place in the budget, given back when it goes.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ConnectionBudget& budget);
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // How many connections are open now, this one included.
  std::size_t open_connections() const;

  // The connection waits for a request or reads one: it may be closed for
  // room, which cancels what is bound to close_slot().
  void idle();
  // A whole request is being answered: it is not closed for room.
  void busy();
  boost::asio::cancellation_slot close_slot();
  bool closed_for_room() const;

  // The connection's read buffer now has this capacity; past the budget,
  // the idle connection that has held buffered bytes longest is closed
  // (this one, it may be).
  void buffer_holds(std::size_t capacity);
  // Whether the buffer may grow to this capacity within the budget.
  bool room_for(std::size_t capacity) const;

 private:
  ConnectionBudget* budget_;
  std::unique_ptr<ConnectionBudget::Place> place_;
};

// How many connections may be open at once: the open-file limit less the
// descriptors the process holds already and a reserve of probe_descriptors
// for the probes (at most a quarter of the limit), and no more than
// kMostConnections; at least one.
std::size_t connection_budget(std::size_t probe_descriptors);

// Raises the soft limit of open files to the hard limit, so that many idle
// monitoring connections fit.
void raise_open_file_limit();

// Opens acceptor listening on port of every local address: IPv6 and IPv4 on
// one socket, or IPv4 alone where the host has no IPv6. The error of the
// step that failed, if one did; the acceptor is then closed.
boost::beast::error_code listen_on(Acceptor& acceptor, std::uint16_t port);

// Given each accepted connection with its place in the budget.
using ConnectionHandler = std::function<void(Socket socket, ConnectionSlot slot)>;

// Accepts connections on acceptor while budget has room and hands each to
// serve, with TCP keepalive on and Nagle off. When the budget is full and a
// client waits to connect, the connection idle longest is closed to make
// room; when none is idle, the client waits in the kernel's backlog. Rides out a shortage of
// descriptors or memory and the network errors Linux hands to accept();
// returns any other accept error.
Task<boost::beast::error_code> accept_connections(Acceptor& acceptor, ConnectionBudget& budget,
                                                  ConnectionHandler serve);
