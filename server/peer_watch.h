#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <cstddef>
#include <memory>

#include "server/asio_types.h"

// The peer watch: whether clients hang up while their sockets are not read.

// What a watch on a socket that is not being read reports.
enum class PeerEvent { kNothing, kEndOfStream, kReset };
// What it watches for: the end of stream and a reset, or, once the end of
// stream has been seen (it stays reported for ever), a reset alone.
enum class PeerInterest { kEndOfStreamOrReset, kReset };

class PeerWatch;

// Tells when clients hang up while their sockets are not being read, for
// every connection through one epoll descriptor, itself watched by the
// loop. Linux reports the peer's end of stream as EPOLLRDHUP and a reset as
// EPOLLERR or EPOLLHUP, without a read; Asio's reactor never asks for
// EPOLLRDHUP, and reading is what a watch must not do once it holds all the
// pipelined input it may. One descriptor for all, made at start, keeps the
// count of descriptors the daemon holds at one a connection, which is what
// its connection budget counts on.
class PeerWatches {
 public:
  explicit PeerWatches(const Executor& loop);
  PeerWatches(const PeerWatches&) = delete;
  PeerWatches& operator=(const PeerWatches&) = delete;

  // False when no epoll descriptor could be made; every watch then fails.
  bool usable() const { return descriptor_.is_open(); }

 private:
  friend class PeerWatch;
  struct Entry;
  // A watch armed or disarmed: the loop waits on the descriptor only while
  // some watch is armed, so that an idle loop has nothing pending.
  void one_armed();
  void one_disarmed();
  void await_events();
  void take_events();

  boost::asio::posix::basic_stream_descriptor<Executor> descriptor_;
  std::size_t armed_ = 0;
  bool awaiting_ = false;
};

// One connection's watch on its socket, through the shared descriptor. An
// event disarms it (EPOLLONESHOT) until it is watched again.
class PeerWatch {
 public:
  explicit PeerWatch(PeerWatches& watches);
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  ~PeerWatch();

  // Watches socket_fd for interest; false when the kernel has no room for
  // the watch, which then sees nothing.
  bool watch(int socket_fd, PeerInterest interest);

  // Waits until the socket shows what is watched for; kNothing once the
  // wait is cancelled through woken, or the watch is forgotten.
  Task<PeerEvent> wait(boost::asio::cancellation_slot woken);

  // Takes the socket out of the watch before it is closed, and ends a wait
  // with kNothing. The kernel would drop a closed socket's entry by itself,
  // but the descriptor's number may go to the next connection, and a watch
  // that still named it would change that one's entry.
  void forget();

 private:
  void disarm();

  PeerWatches& watches_;
  // What the shared descriptor's events go to. It lives on the heap, owned
  // here, and the kernel's entry for the socket is deleted before it goes;
  // events are taken in one go on the loop, so none can reach it after.
  std::unique_ptr<PeerWatches::Entry> entry_;
};
