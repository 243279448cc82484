#pragma once

#include <array>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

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

// The connections open now and what they may take. Every connection is
// closable for room, whatever it is doing: when the budget is full and a
// client waits to connect, the place is taken from the client (client key:
// an IPv4 address, an IPv6 /64) holding the most places, so a client with
// few places never waits behind one with many. Of that client's
// connections, the one with the least done for it goes first:
//   1. one whose write has waited too long for its client to take it;
//   2. one with pipelined requests waiting in its buffer, longest first;
//   3. one waiting for a request or reading one, waiting longest first;
//   4. one whose request is being answered, the newest first: a client's
//      probes are run in the order they came, so the newest is the one
//      most likely still queued and not yet probed.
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
  // How many places the client holding most holds; 0 when none is open.
  std::size_t most_held_by_one_client() const;

  // Closes a connection of the client holding most, the one with the least
  // done for it, to make room for a new one; false when no connection is
  // being served.
  bool make_room();

  // Called on the loop each time a connection has gone.
  std::function<void()> after_close;

 private:
  friend class ConnectionSlot;
  using ListHook = boost::intrusive::list_member_hook<>;
  struct Client;
  // What a connection is doing, in the order connections are closed for
  // room.
  enum Rank : unsigned char { kStalled, kRequestsWaiting, kIdle, kAnswering, kRanks };
  // One connection's place. It is on the lists through hooks of its own, so
  // that a connection going idle and busy again for every request allocates
  // nothing.
  struct Place {
    ClosableConnection* connection = nullptr;
    Client* client = nullptr;
    // Given back: closed for room, or gone.
    bool given_back = false;
    // A whole request is being answered.
    bool answering = false;
    // A write has waited too long for its client.
    bool stalled = false;
    // Pipelined requests wait in its buffer.
    bool requests_waiting = false;
    std::size_t buffered = 0;
    // The rank whose list it is on, while rank_hook is linked.
    Rank listed = kIdle;
    ListHook rank_hook;
    ListHook holding_hook;
    bool holding() const { return holding_hook.is_linked(); }
    Rank rank() const;
  };
  // Named, so that no declarator follows the member pointer's "::*", which
  // clang-format 14 and 19 lay out one way and 21 another.
  using PlaceHook = ListHook Place::*;
  template <PlaceHook Hook>
  using PlaceList =
      boost::intrusive::list<Place, boost::intrusive::member_hook<Place, ListHook, Hook>>;
  // One client's places, by rank, each list in the order its places took
  // that rank.
  struct Client : boost::intrusive::set_base_hook<> {
    // Its key in clients_.
    const std::string* key = nullptr;
    std::size_t places = 0;
    std::array<PlaceList<&Place::rank_hook>, kRanks> ranked;
    friend bool operator<(const Client& a, const Client& b) { return a.places < b.places; }
  };

  // The client of key, made on its first place.
  Client& client_of(const std::string& key);
  void add_place(Client& client);
  void remove_place(Client& client);
  // Puts place on the list of its rank now, and on the list of those
  // holding buffered bytes or off it, by what it does and holds now.
  void rank(Place& place);
  // Takes place off the list of its rank.
  void unlist(Place& place);
  // Takes place off every list.
  void unrank(Place& place);
  void give_back(Place& place);
  void close_for_room(Place& place);

  std::size_t most_;
  std::size_t most_buffered_;
  std::size_t open_ = 0;
  std::size_t buffered_ = 0;
  // The clients with places, by key, and the same ordered by how many
  // places each holds.
  std::map<std::string, Client, std::less<>> clients_;
  boost::intrusive::multiset<Client> by_places_;
  // The connections not being answered (or whose write has stalled) that
  // hold buffered bytes, holding them longest first.
  PlaceList<&Place::holding_hook> holding_;
};

// One connection's place in the budget, given back when the connection is
// closed for room or goes.
class ConnectionSlot {
 public:
  // A place for a connection of client (client_address.h); tests leave it
  // out, making all their connections one client's.
  explicit ConnectionSlot(ConnectionBudget& budget, const std::string& client = {});
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  // Takes place over for connection, which the budget closes when the place
  // is taken back for room; until then the place is counted but never
  // chosen.
  ConnectionSlot(ConnectionSlot&& place, ClosableConnection& connection) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // The client key the place was taken for; empty once it is given back.
  const std::string& client() const;

  // How many connections are open now, this one included.
  std::size_t open_connections() const;

  // What the connection does: waits for a request or reads one, or
  // answers a whole request.
  enum class Doing { kIdle, kAnswering };
  // The connection now does doing, with pipelined requests waiting in its
  // buffer or not.
  void now(Doing doing, bool requests_waiting = false);
  // A write has waited too long for the client to take it, until
  // write_moved_on().
  void write_stalled();
  void write_moved_on();
  bool closed_for_room() const;

  // The connection's read buffer now has this capacity; past the budget,
  // the connection not being answered that has held buffered bytes longest
  // is closed (this one, it may be).
  void buffer_holds_may_close(std::size_t capacity);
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
