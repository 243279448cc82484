#include "server/connection_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

void ConnectionBudget::make_closable(Place& place) {
  if (place.closable() || place.given_back) return;
  closable_.push_back(place);
  update_holding(place);
}

void ConnectionBudget::update_holding(Place& place) {
  bool holding = place.closable() && place.buffered != 0;
  if (place.holding() == holding) return;
  if (holding) {
    holding_.push_back(place);
  } else {
    holding_.erase(holding_.iterator_to(place));
  }
}

void ConnectionBudget::leave_lists(Place& place) {
  if (place.closable()) closable_.erase(closable_.iterator_to(place));
  if (place.holding()) holding_.erase(holding_.iterator_to(place));
  place.stalled = false;
}

void ConnectionBudget::give_back(Place& place) {
  leave_lists(place);
  buffered_ -= place.buffered;
  place.buffered = 0;
  place.given_back = true;
  --open_;
  if (after_close) after_close();
}

void ConnectionBudget::close_for_room(Place& place) {
  give_back(place);
  if (place.connection != nullptr) place.connection->close_now();
}

bool ConnectionBudget::make_room() {
  if (closable_.empty()) return false;
  close_for_room(closable_.front());
  return true;
}

ConnectionSlot::ConnectionSlot(ConnectionBudget& budget)
    : budget_(&budget), place_(std::make_unique<ConnectionBudget::Place>()) {
  ++budget.open_;
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept = default;

ConnectionSlot::~ConnectionSlot() {
  if (place_ && !place_->given_back) budget_->give_back(*place_);
}

void ConnectionSlot::close_through(ClosableConnection& connection) {
  place_->connection = &connection;
}

std::size_t ConnectionSlot::open_connections() const {
  return place_ ? budget_->open_ : 0;
}

void ConnectionSlot::now_idle() {
  place_->stalled = false;
  budget_->make_closable(*place_);
}

void ConnectionSlot::now_busy() {
  budget_->leave_lists(*place_);
}

void ConnectionSlot::write_stalled() {
  if (place_->closable() || place_->given_back) return;
  budget_->make_closable(*place_);
  place_->stalled = true;
}

void ConnectionSlot::write_moved_on() {
  if (place_->stalled) budget_->leave_lists(*place_);
}

bool ConnectionSlot::closed_for_room() const {
  return place_->given_back;
}

namespace {

// What a buffer of this capacity counts against the budget: what it holds
// beyond what every connection keeps between requests.
std::size_t counted_bytes(std::size_t capacity) {
  return capacity > kIdleBufferBytes ? capacity - kIdleBufferBytes : 0;
}

}  // namespace

bool ConnectionSlot::room_for(std::size_t capacity) const {
  if (place_->given_back) return false;
  std::size_t now = budget_->buffered_ - place_->buffered;
  return now + counted_bytes(capacity) <= budget_->most_buffered_;
}

void ConnectionSlot::buffer_holds(std::size_t capacity) {
  std::size_t counted = counted_bytes(capacity);
  // Read after read, the buffer mostly keeps its size; one given back
  // counts nothing.
  if (counted == place_->buffered || place_->given_back) return;
  ConnectionBudget& budget = *budget_;
  budget.buffered_ = budget.buffered_ - place_->buffered + counted;
  place_->buffered = counted;
  budget.update_holding(*place_);
  // Past the budget, the bytes held longest by a client that is not being
  // answered go first.
  while (budget.buffered_ > budget.most_buffered_ && !budget.holding_.empty()) {
    budget.close_for_room(budget.holding_.front());
  }
}

// A probe that finds no descriptor free would read a provisioned host as not
// provisioned and answer 200, so connections never take the last ones.
std::size_t connection_budget(std::size_t probe_descriptors) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostConnections;
  }
  std::size_t open_now = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++open_now;
    ::closedir(fds);
  }
  auto max_files = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t reserve = std::min(probe_descriptors, max_files / 4);
  std::size_t room = max_files > open_now + reserve ? max_files - open_now - reserve : 1;
  return std::min(room, kMostConnections);
}
