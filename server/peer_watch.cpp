#include "server/peer_watch.h"

#include <sys/epoll.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/core/error.hpp>
#include <cstdint>
#include <utility>

#include "common/unique_fd.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

struct PeerWatches::Entry {
  explicit Entry(const Executor& loop) : event_came(loop, Timer::time_point::max()) {}
  int socket_fd = -1;
  bool added = false;
  bool armed = false;
  std::uint32_t events = 0;
  // Cancelled when events come, which ends the watch's wait.
  Timer event_came;
};

PeerWatches::PeerWatches(const Executor& loop) : descriptor_(loop) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return;
  beast::error_code ec;
  descriptor_.assign(epoll.get(), ec);
  if (!ec) epoll.release();
}

void PeerWatches::one_armed() {
  ++armed_;
  await_events();
}

void PeerWatches::one_disarmed() {
  if (--armed_ == 0 && awaiting_) {
    beast::error_code ignored;
    descriptor_.cancel(ignored);
  }
}

void PeerWatches::await_events() {
  if (awaiting_ || armed_ == 0) return;
  awaiting_ = true;
  descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this](const beast::error_code& ec) {
                           awaiting_ = false;
                           if (!ec) take_events();
                           await_events();
                         });
}

void PeerWatches::take_events() {
  constexpr int kBatch = 64;
  std::array<epoll_event, kBatch> events{};
  int count = 0;
  // The loop hears of the descriptor's readiness once, so it is drained.
  do {
    count = ::epoll_wait(descriptor_.native_handle(), events.data(), kBatch, 0);
    for (int i = 0; i < count; ++i) {
      auto* entry = static_cast<Entry*>(events[i].data.ptr);
      entry->events |= events[i].events;
      if (entry->armed) {
        entry->armed = false;
        one_disarmed();
      }
      entry->event_came.cancel();
    }
  } while (count == kBatch);
}

PeerWatch::PeerWatch(PeerWatches& watches)
    : watches_(watches),
      entry_(std::make_unique<PeerWatches::Entry>(watches.descriptor_.get_executor())) {}

PeerWatch::~PeerWatch() {
  try {
    disarm();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to undo
    // Only cancelling the shared wait can fail, and a wait left pending
    // finds no armed watch when it ends.
  }
  if (entry_->added) {
    ::epoll_ctl(watches_.descriptor_.native_handle(), EPOLL_CTL_DEL, entry_->socket_fd, nullptr);
  }
}

bool PeerWatch::watch(int socket_fd, PeerInterest interest) {
  if (!watches_.usable()) return false;
  epoll_event event{};
  // EPOLLERR and EPOLLHUP are always reported.
  event.events =
      EPOLLONESHOT | (interest == PeerInterest::kEndOfStreamOrReset ? std::uint32_t{EPOLLRDHUP}
                                                                    : std::uint32_t{0});
  event.data.ptr = entry_.get();
  int epoll = watches_.descriptor_.native_handle();
  bool added = entry_->added && entry_->socket_fd == socket_fd;
  if (::epoll_ctl(epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket_fd, &event) != 0) {
    return false;
  }
  entry_->socket_fd = socket_fd;
  entry_->added = true;
  if (!entry_->armed) {
    entry_->armed = true;
    watches_.one_armed();
  }
  return true;
}

void PeerWatch::disarm() {
  if (!entry_->armed) return;
  // A one-shot entry that has fired is disabled; one that has not is
  // disabled here by leaving it no events to report.
  epoll_event event{};
  event.events = EPOLLONESHOT;
  event.data.ptr = entry_.get();
  ::epoll_ctl(watches_.descriptor_.native_handle(), EPOLL_CTL_MOD, entry_->socket_fd, &event);
  entry_->armed = false;
  watches_.one_disarmed();
}

void PeerWatch::forget() {
  if (entry_->added) {
    ::epoll_ctl(watches_.descriptor_.native_handle(), EPOLL_CTL_DEL, entry_->socket_fd, nullptr);
    entry_->added = false;
  }
  if (entry_->armed) {
    entry_->armed = false;
    watches_.one_disarmed();
  }
  entry_->event_came.cancel();
}

Task<PeerEvent> PeerWatch::wait(asio::cancellation_slot woken) {
  if (entry_->events == 0) {
    entry_->event_came.expires_at(Timer::time_point::max());
    co_await entry_->event_came.async_wait(asio::bind_cancellation_slot(woken, kAwaitNoThrow));
  }
  std::uint32_t events = std::exchange(entry_->events, 0);
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) co_return PeerEvent::kReset;
  if ((events & EPOLLRDHUP) != 0) co_return PeerEvent::kEndOfStream;
  // Woken: what the socket shows later stays for the next watch to see.
  disarm();
  co_return PeerEvent::kNothing;
}
