#include "probes/checkServices.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include "probes/is_mgmt.h"

namespace {

constexpr std::array<std::string_view, 17> kCommonUnits = {
    "nginx.service",     "celeryd.service",    "redis-server.service", "ostrelle.service",
    "brindavel.service", "pellacord.service",  "quimbrel.service",     "fennarock.service",
    "sollivane.service", "heddimore.service",  "marrowick.service",    "zentaloft.service",
    "ulverstane.service", "grisholm.service",  "kestrabel.service",    "norwhistle.service",
    "yarrowdene.service",
};
constexpr std::array<std::string_view, 5> kMgmtUnits = {
    "ostrelle.service", "brindavel.service", "pellacord.service",
    "calvorine.service", "dunmoraste.service",
};
constexpr std::string_view kStorageOnlyUnit = "tavrenhold.service";

// ListUnits answers with (name, description, load state, active state, sub
// state, followed unit, object path, job id, job type, job path) for each unit.
constexpr const char* kListUnitsSignature = "a(ssssssouso)";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view unit_name) {
  return std::find(names.begin(), names.end(), unit_name) != names.end();
}

struct ConnectionCloser {
  // A private connection must be closed before its last reference goes,
  // or libdbus aborts the process.
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A DBusError that is freed when it goes out of scope.
struct ScopedError {
  DBusError error;
  ScopedError() { dbus_error_init(&error); }
  ~ScopedError() { dbus_error_free(&error); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;
};

Connection open_link(const char* address) {
  ScopedError error;
  Connection connection(dbus_connection_open_private(address, &error.error));
  // Losing the link must end this call, not the daemon.
  if (connection) dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  return connection;
}

// The system bus first. Root can also talk to the service manager over its
// private socket, which keeps working when the bus is down; that link is
// peer to peer, so it takes no Hello.
Connection connect_to_manager() {
  const char* from_environment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char* bus_address = (from_environment != nullptr && from_environment[0] != '\0')
                                ? from_environment
                                : kDefaultSystemBusAddress;
  if (Connection bus = open_link(bus_address)) {
    ScopedError error;
    if (dbus_bus_register(bus.get(), &error.error)) return bus;
  }
  if (::geteuid() != 0) return nullptr;
  return open_link(kManagerPrivateAddress);
}

Message list_units(DBusConnection* connection) {
  Message call(dbus_message_new_method_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                            "org.freedesktop.systemd1.Manager", "ListUnits"));
  if (!call) return nullptr;
  ScopedError error;
  Message reply(dbus_connection_send_with_reply_and_block(connection, call.get(),
                                                          DBUS_TIMEOUT_INFINITE, &error.error));
  // libdbus aborts on reading a field of a type the message does not hold, so
  // the shape is checked whole before anything is read.
  if (!reply || !dbus_message_has_signature(reply.get(), kListUnitsSignature)) return nullptr;
  return reply;
}

std::string_view string_at(DBusMessageIter* field) {
  const char* text = nullptr;
  dbus_message_iter_get_basic(field, &text);
  return text;
}

std::string unit_lines(DBusMessage* reply, WatchList watched) {
  std::string report;
  DBusMessageIter units;
  dbus_message_iter_init(reply, &units);
  DBusMessageIter unit;
  dbus_message_iter_recurse(&units, &unit);
  while (dbus_message_iter_get_arg_type(&unit) == DBUS_TYPE_STRUCT) {
    DBusMessageIter field;
    dbus_message_iter_recurse(&unit, &field);
    std::string_view unit_name = string_at(&field);
    for (int skip = 0; skip < 3; ++skip) dbus_message_iter_next(&field);
    std::string_view active_state = string_at(&field);
    append_unit_line(report, watched, unit_name, active_state);
    dbus_message_iter_next(&unit);
  }
  return report;
}

}  // namespace

bool lookupSvcCommon(std::string_view unit_name) { return contains(kCommonUnits, unit_name); }

bool lookupSvcMgmt(std::string_view unit_name) { return contains(kMgmtUnits, unit_name); }

bool lookupSvcStorage(std::string_view unit_name) {
  return unit_name == kStorageOnlyUnit || lookupSvcCommon(unit_name);
}

void append_unit_line(std::string& report, WatchList watched, std::string_view unit_name,
                      std::string_view active_state) {
  if (active_state == "active" || !watched(unit_name)) return;
  report += "Service ";
  report += unit_name;
  report += " is not running\n";
}

std::string checkServices() {
  WatchList watched = is_mgmt() ? lookupSvcMgmt : lookupSvcStorage;
  Connection connection = connect_to_manager();
  if (!connection) return std::string(kServicesUnchecked);
  Message reply = list_units(connection.get());
  if (!reply) return std::string(kServicesUnchecked);
  return unit_lines(reply.get(), watched);
}
