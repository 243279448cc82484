#include "probes/checkServices.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "probes/dbus_owners.h"
#include "probes/is_mgmt.h"
#include "probes/list_units_reply.h"
#include "probes/manager_names.h"

namespace {

constexpr std::array<std::string_view, 17> kCommonUnits = {
    "nginx.service",      "celeryd.service",   "redis-server.service", "ostrelle.service",
    "brindavel.service",  "pellacord.service", "quimbrel.service",     "fennarock.service",
    "sollivane.service",  "heddimore.service", "marrowick.service",    "zentaloft.service",
    "ulverstane.service", "grisholm.service",  "kestrabel.service",    "norwhistle.service",
    "yarrowdene.service",
};
constexpr std::array<std::string_view, 5> kMgmtUnits = {
    "ostrelle.service",  "brindavel.service",  "pellacord.service",
    "calvorine.service", "dunmoraste.service",
};
constexpr std::string_view kStorageOnlyUnit = "tavrenhold.service";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view unit_name) {
  return std::find(names.begin(), names.end(), unit_name) != names.end();
}

BusConnection open_link(const char* address) {
  ScopedError error;
  BusConnection connection(dbus_connection_open_private(address, &error.error));
  // Losing the link must end this call, not the daemon.
  if (connection) dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  return connection;
}

// Which kind of link a connection is: one to the bus, or one straight to
// the service manager's private socket.
enum class Link { kBus, kManagerPrivate };

struct ManagerLink {
  BusConnection connection;
  Link kind = Link::kBus;
};

// Asks the bus for this link's unique name, which the bus wants before any
// other message. libdbus's dbus_bus_register would do it, but it gives up
// after libdbus's default reply timeout and holds a lock of the whole
// process meanwhile, the link's authentication included, so one bus that
// stays silent would hold every other request's link behind it and then
// fail them all in turn (docs/reliability.md, section 9, has the times
// seen). Here the wait has no limit, and concerns this link alone.
bool say_hello(DBusConnection* connection) {
  BusMessage hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                DBUS_INTERFACE_DBUS, "Hello"));
  if (!hello) return false;
  ScopedError error;
  BusMessage reply(dbus_connection_send_with_reply_and_block(connection, hello.get(),
                                                             DBUS_TIMEOUT_INFINITE, &error.error));
  // libdbus aborts on reading an argument the reply does not hold, so its
  // shape is checked before the name is read.
  if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN ||
      !dbus_message_has_signature(reply.get(), DBUS_TYPE_STRING_AS_STRING)) {
    return false;
  }
  const char* unique_name = nullptr;
  ScopedError args_error;
  if (!dbus_message_get_args(reply.get(), &args_error.error, DBUS_TYPE_STRING, &unique_name,
                             DBUS_TYPE_INVALID)) {
    return false;
  }
  return dbus_bus_set_unique_name(connection, unique_name);
}

constexpr std::array<std::string_view, 3> kKnownTransports = {"unix", "tcp", "nonce-tcp"};

// The system bus first. Root can also talk to the service manager over its
// private socket, which keeps working when the bus is down; that link is
// peer to peer, so it takes no Hello.
ManagerLink connect_to_manager() {
  const char* from_environment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char* bus_address = (from_environment != nullptr && from_environment[0] != '\0')
                                ? from_environment
                                : kDefaultSystemBusAddress;
  std::string usable_address = known_transports_only(bus_address);
  if (!usable_address.empty()) {
    if (BusConnection bus = open_link(usable_address.c_str())) {
      if (say_hello(bus.get())) return {std::move(bus), Link::kBus};
    }
  }
  if (::geteuid() != 0) return {};
  return {open_link(kManagerPrivateAddress), Link::kManagerPrivate};
}

// systemd leaves a message unread when it arrives in the same read as the
// client's BEGIN that ends authentication, and only gets to it when more
// bytes arrive: the daemon's ListUnits over the private socket, sent right
// after BEGIN, went unanswered until something else was sent on the link
// (docs/testbed.md says on which systemd, and what a client shows).
// libdbus sends the two back to back, so on the private socket a reply that
// is slow to come is nudged with a Ping. A manager that reads nothing
// (stopped, or stuck) would let such Pings pile up unsent in the link's
// queue, so a link has at most one Ping out: the next goes only once the
// manager has answered the last.
constexpr int kFirstNudgeAfterMs = 50;
constexpr int kLongestNudgeIntervalMs = 1000;

BusPendingCall nudge(DBusConnection* connection) {
  BusMessage ping(dbus_message_new_method_call(kManagerBusName, kManagerObjectPath,
                                               "org.freedesktop.DBus.Peer", "Ping"));
  if (!ping) return nullptr;
  DBusPendingCall* raw_pending = nullptr;
  if (!dbus_connection_send_with_reply(connection, ping.get(), &raw_pending,
                                       DBUS_TIMEOUT_INFINITE)) {
    return nullptr;
  }
  return BusPendingCall(raw_pending);
}

// Waits without a time limit for the reply to call; nothing when the link
// breaks first.
BusMessage call_without_time_limit(const ManagerLink& link, DBusMessage* call) {
  DBusConnection* connection = link.connection.get();
  if (link.kind == Link::kBus) {
    ScopedError error;
    return BusMessage(dbus_connection_send_with_reply_and_block(
        connection, call, DBUS_TIMEOUT_INFINITE, &error.error));
  }
  DBusPendingCall* raw_pending = nullptr;
  if (!dbus_connection_send_with_reply(connection, call, &raw_pending, DBUS_TIMEOUT_INFINITE) ||
      raw_pending == nullptr) {
    return nullptr;
  }
  BusPendingCall pending(raw_pending);
  BusPendingCall ping;
  using Clock = std::chrono::steady_clock;
  auto interval = std::chrono::milliseconds(kFirstNudgeAfterMs);
  auto next_nudge = Clock::now() + interval;
  while (!dbus_pending_call_get_completed(pending.get())) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_nudge - Clock::now());
    if (!dbus_connection_read_write_dispatch(connection,
                                             static_cast<int>(std::max<long>(wait.count(), 0)))) {
      break;
    }
    if (Clock::now() >= next_nudge && !dbus_pending_call_get_completed(pending.get())) {
      if (!ping || dbus_pending_call_get_completed(ping.get())) ping = nudge(connection);
      interval = std::min(interval * 2, std::chrono::milliseconds(kLongestNudgeIntervalMs));
      next_nudge = Clock::now() + interval;
    }
  }
  // A link that broke completes the call with an error reply of its own.
  BusMessage reply(dbus_pending_call_steal_reply(pending.get()));
  if (reply && dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN)
    return nullptr;
  return reply;
}

BusMessage list_units(const ManagerLink& link) {
  BusMessage call(dbus_message_new_method_call(kManagerBusName, kManagerObjectPath,
                                               kManagerInterface, kListUnitsMethod));
  if (!call) return nullptr;
  return call_without_time_limit(link, call.get());
}

// The report for a ListUnits reply; nothing when its bytes are not a unit
// list (unit_lines checks the signature in them).
std::optional<std::string> report_of_reply(DBusMessage* reply, WatchListLookup watched) {
  char* raw = nullptr;
  int raw_length = 0;
  if (!dbus_message_marshal(reply, &raw, &raw_length)) return std::nullopt;
  DBusBytes owned(raw);
  return unit_lines(std::string_view(raw, static_cast<std::size_t>(raw_length)), watched);
}

}  // namespace

std::string known_transports_only(std::string_view address_list) {
  std::string usable;
  std::size_t start = 0;
  while (start <= address_list.size()) {
    std::size_t end = std::min(address_list.find(';', start), address_list.size());
    std::string_view entry = address_list.substr(start, end - start);
    // The transport is what comes before the first ":"; a value holding ";"
    // or ":" writes it escaped, so neither splits wrongly.
    std::size_t colon = entry.find(':');
    if (colon != std::string_view::npos && contains(kKnownTransports, entry.substr(0, colon))) {
      if (!usable.empty()) usable += ';';
      usable += entry;
    }
    start = end + 1;
  }
  return usable;
}

bool lookupSvcCommon(std::string_view unit_name) {
  return contains(kCommonUnits, unit_name);
}

bool lookupSvcMgmt(std::string_view unit_name) {
  return contains(kMgmtUnits, unit_name);
}

bool lookupSvcStorage(std::string_view unit_name) {
  return unit_name == kStorageOnlyUnit || lookupSvcCommon(unit_name);
}

std::string checkServices() {
  WatchListLookup watched = is_mgmt() ? lookupSvcMgmt : lookupSvcStorage;
  ManagerLink link = connect_to_manager();
  if (!link.connection) return std::string(kServicesUnchecked);
  BusMessage reply = list_units(link);
  if (!reply) return std::string(kServicesUnchecked);
  auto report = report_of_reply(reply.get(), watched);
  if (!report) return std::string(kServicesUnchecked);
  return std::move(*report);
}
