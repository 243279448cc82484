#pragma once

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <functional>
#include <memory>

// The connection budget: how many connections may be open at once, the
// bytes their read buffers hold, and which of them may be closed to make
// room for others.

// The most connections open at once, whatever the open-file limit allows;
// with kMostBufferedBytes it bounds the daemon's memory (bench/README.md
// has what an idle connection costs).
inline constexpr std::size_t kMostConnections = 16384;
// The most that all connections' read buffers may hold beyond the small
// buffer each keeps between requests: requests not yet complete, and input
// pipelined behind one being answered.
inline constexpr std::size_t kMostBufferedBytes = std::size_t{12} << 20;

// A connection between requests keeps at most this much read buffer; more,
// once a large request or a pipelined burst has been read, is given back.
inline constexpr std::size_t kIdleBufferBytes = 512;

// What the budget closes to make room: the connection behind a place.
class ClosableConnection {
 public:
  // Closes the connection at once: whatever it waits on, a read or a write,
  // ends, and nothing it starts after does anything.
  virtual void close_now() = 0;

 protected:
  ClosableConnection() = default;
  ClosableConnection(const ClosableConnection&) = default;
  ClosableConnection& operator=(const ClosableConnection&) = default;
  ~ClosableConnection() = default;
};

class ConnectionSlot;

// The connections open now and what they may take. A connection is
// closable when it is idle (no whole request waiting for its answer: it
// waits for a request or is partway through one) or when a write of its
// has waited too long for its client to take it; closable ones are what is
// closed to make room, the one closable longest first. One whose request
// is being answered, and whose answer leaves as it is written, never is.
// A connection closed for room gives its place and its bytes back at once.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t most, std::size_t most_buffered = kMostBufferedBytes)
      : most_(most), most_buffered_(most_buffered) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  std::size_t open() const { return open_; }
  bool full() const { return open_ >= most_; }
  std::size_t buffered() const { return buffered_; }

  // Closes the connection that has been closable longest, to make room for
  // a new one; false when none is closable.
  bool make_room();

  // Called on the loop each time a connection has gone.
  std::function<void()> after_close;

 private:
  friend class ConnectionSlot;
  using ListHook = boost::intrusive::list_member_hook<>;
  // One connection's place. It is on the lists through hooks of its own, so
  // that a connection going idle and busy again for every request allocates
  // nothing.
  struct Place {
    ClosableConnection* connection = nullptr;
    // Given back: closed for room, or gone.
    bool given_back = false;
    // On the closable list for a write that waits, not for being idle.
    bool stalled = false;
    std::size_t buffered = 0;
    ListHook closable_hook;
    ListHook holding_hook;
    bool closable() const { return closable_hook.is_linked(); }
    bool holding() const { return holding_hook.is_linked(); }
  };
  template <ListHook Place::*Hook>
  using PlaceList =
      boost::intrusive::list<Place, boost::intrusive::member_hook<Place, ListHook, Hook>>;

  void make_closable(Place& place);
  void leave_lists(Place& place);
  // Puts a closable place on the list of those holding buffered bytes, or
  // takes it off, by what it holds now.
  void update_holding(Place& place);
  void give_back(Place& place);
  void close_for_room(Place& place);

  std::size_t most_;
  std::size_t most_buffered_;
  std::size_t open_ = 0;
  std::size_t buffered_ = 0;
  // Closable connections, closable longest first; and of those, the ones
  // holding buffered bytes, holding them longest first.
  PlaceList<&Place::closable_hook> closable_;
  PlaceList<&Place::holding_hook> holding_;
};

// One connection's place in the budget, given back when the connection is
// closed for room or goes.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ConnectionBudget& budget);
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // What the budget closes when this place is taken back for room.
  void close_through(ClosableConnection& connection);

  // How many connections are open now, this one included.
  std::size_t open_connections() const;

  // The connection waits for a request or reads one: it is closable.
  void now_idle();
  // A whole request is being answered: it is not closable.
  void now_busy();
  // A write has waited too long for the client to take it: the connection
  // is closable until write_moved_on(), when it is as it was before.
  void write_stalled();
  void write_moved_on();
  bool closed_for_room() const;

  // The connection's read buffer now has this capacity; past the budget,
  // the closable connection that has held buffered bytes longest is closed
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
