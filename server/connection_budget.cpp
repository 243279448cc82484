#include "server/connection_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <utility>

ConnectionBudget::Rank ConnectionBudget::Place::rank() const {
  if (stalled) return kStalled;
  if (requests_waiting) return kRequestsWaiting;
  return answering ? kAnswering : kIdle;
}

ConnectionBudget::Client& ConnectionBudget::client_of(const std::string& key) {
  auto found = clients_.find(key);
  if (found == clients_.end()) {
    found = clients_.try_emplace(key).first;
    found->second.key = &found->first;
  }
  return found->second;
}

void ConnectionBudget::add_place(Client& client) {
  if (client.places != 0) by_places_.erase(by_places_.iterator_to(client));
  ++client.places;
  by_places_.insert(client);
}

void ConnectionBudget::remove_place(Client& client) {
  by_places_.erase(by_places_.iterator_to(client));
  if (--client.places != 0) {
    // Before the clients holding as many, so that they lose the next place
    // before it loses another.
    by_places_.insert(by_places_.lower_bound(client), client);
    return;
  }
  // Its key goes with it, so that clients that come and go leave nothing.
  clients_.erase(clients_.find(*client.key));
}

void ConnectionBudget::unlist(Place& place) {
  if (!place.rank_hook.is_linked()) return;
  auto& list = place.client->ranked.at(place.listed);
  list.erase(list.iterator_to(place));
}

void ConnectionBudget::unrank(Place& place) {
  unlist(place);
  if (place.holding()) holding_.erase(holding_.iterator_to(place));
}

void ConnectionBudget::rank(Place& place) {
  if (place.given_back || place.connection == nullptr) return;
  Rank now = place.rank();
  if (!place.rank_hook.is_linked() || place.listed != now) {
    unlist(place);
    place.client->ranked.at(now).push_back(place);
    place.listed = now;
  }
  bool holding = (!place.answering || place.stalled) && place.buffered != 0;
  if (place.holding() == holding) return;
  if (holding) {
    holding_.push_back(place);
  } else {
    holding_.erase(holding_.iterator_to(place));
  }
}

void ConnectionBudget::give_back(Place& place) {
  unrank(place);
  buffered_ -= place.buffered;
  place.buffered = 0;
  place.given_back = true;
  --open_;
  remove_place(*place.client);
  place.client = nullptr;
  if (after_close) after_close();
}

void ConnectionBudget::close_for_room(Place& place) {
  ClosableConnection* connection = place.connection;
  give_back(place);
  if (connection != nullptr) connection->close_now();
}

std::size_t ConnectionBudget::most_held_by_one_client() const {
  return by_places_.empty() ? 0 : by_places_.rbegin()->places;
}

bool ConnectionBudget::make_room() {
  // The client holding most, or, should none of its places be served yet,
  // the next.
  for (auto client = by_places_.rbegin(); client != by_places_.rend(); ++client) {
    for (auto& list : client->ranked) {
      if (list.empty()) continue;
      // Those being answered go newest first, the rest longest first.
      close_for_room(&list == &client->ranked.at(kAnswering) ? list.back() : list.front());
      return true;
    }
  }
  return false;
}

ConnectionSlot::ConnectionSlot(ConnectionBudget& budget, const std::string& client)
    : budget_(&budget), place_(std::make_unique<ConnectionBudget::Place>()) {
  ++budget.open_;
  place_->client = &budget.client_of(client);
  budget.add_place(*place_->client);
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept = default;

ConnectionSlot::~ConnectionSlot() {
  if (place_ && !place_->given_back) budget_->give_back(*place_);
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& place, ClosableConnection& connection) noexcept
    : ConnectionSlot(std::move(place)) {
  place_->connection = &connection;
  budget_->rank(*place_);
}

const std::string& ConnectionSlot::client() const {
  static const std::string kNone;
  return place_ && place_->client != nullptr ? *place_->client->key : kNone;
}

std::size_t ConnectionSlot::open_connections() const {
  return place_ ? budget_->open_ : 0;
}

void ConnectionSlot::now(Doing doing, bool requests_waiting) {
  bool answering = doing == Doing::kAnswering;
  if (place_->answering == answering && place_->requests_waiting == requests_waiting) return;
  // A connection that goes idle has no write of an answer left.
  if (!answering) place_->stalled = false;
  place_->answering = answering;
  place_->requests_waiting = requests_waiting;
  budget_->rank(*place_);
}

void ConnectionSlot::write_stalled() {
  // A write of an idle connection (a 100 Continue, a refusal) leaves it as
  // closable as it was.
  if (!place_->answering) return;
  place_->stalled = true;
  budget_->rank(*place_);
}

void ConnectionSlot::write_moved_on() {
  if (!place_->stalled) return;
  place_->stalled = false;
  budget_->rank(*place_);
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

void ConnectionSlot::buffer_holds_may_close(std::size_t capacity) {
  std::size_t counted = counted_bytes(capacity);
  // Read after read, the buffer mostly keeps its size; one given back
  // counts nothing.
  if (counted == place_->buffered || place_->given_back) return;
  ConnectionBudget& budget = *budget_;
  budget.buffered_ = budget.buffered_ - place_->buffered + counted;
  place_->buffered = counted;
  budget.rank(*place_);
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
