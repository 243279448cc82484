// A stand-in service manager that keeps its answers back while told to, to
// stand for a systemd that has stopped answering and later recovers.
//
//   held_manager ADDRESS UNITS_FILE HOLD_FILE
//
// Owns org.freedesktop.systemd1 on the bus at ADDRESS and answers ListUnits
// with the units of UNITS_FILE, one "NAME ACTIVE_STATE" a line. While
// HOLD_FILE exists, calls are kept unanswered (the callers wait as on a
// manager that never answers); once it is removed, every kept call is
// answered and later ones at once. Prints "ready" once it owns the name.
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kHoldPollMs = 20;

using Units = std::vector<std::pair<std::string, std::string>>;

Units read_units(const char* path) {
  Units units;
  std::ifstream in(path);
  std::string name, state;
  while (in >> name >> state) units.emplace_back(name, state);
  return units;
}

void answer(DBusConnection* connection, DBusMessage* call, const Units& units) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter args, array;
  dbus_message_iter_init_append(reply, &args);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "(ssssssouso)", &array);
  for (const auto& [name, active] : units) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
    const char* strings[] = {name.c_str(), "held unit", "loaded", active.c_str(), "running", ""};
    for (const char* s : strings) dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &s);
    const char* unit_path = "/org/freedesktop/systemd1/unit/held";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_OBJECT_PATH, &unit_path);
    dbus_uint32_t job_id = 0;
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT32, &job_id);
    const char* job_type = "";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &job_type);
    const char* job_path = "/";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_OBJECT_PATH, &job_path);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&args, &array);
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: held_manager ADDRESS UNITS_FILE HOLD_FILE\n");
    return 2;
  }
  const Units units = read_units(argv[2]);
  const char* hold_file = argv[3];

  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(argv[1], &error);
  if (connection == nullptr || !dbus_bus_register(connection, &error)) {
    std::fprintf(stderr, "held_manager: %s\n", error.message);
    return 1;
  }
  if (dbus_bus_request_name(connection, "org.freedesktop.systemd1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                            &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "held_manager: cannot own the name\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<DBusMessage*> kept;
  while (dbus_connection_read_write_dispatch(connection, kHoldPollMs)) {
    bool holding = ::access(hold_file, F_OK) == 0;
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
      if (dbus_message_is_method_call(message, "org.freedesktop.systemd1.Manager", "ListUnits")) {
        if (holding) {
          kept.push_back(message);
          continue;
        }
        answer(connection, message, units);
      }
      dbus_message_unref(message);
    }
    if (!holding && !kept.empty()) {
      // Callers that gave up in the meantime have left the bus; the bus
      // drops answers to them.
      for (DBusMessage* call : kept) {
        answer(connection, call, units);
        dbus_message_unref(call);
      }
      kept.clear();
    }
    dbus_connection_flush(connection);
  }
  return 0;
}
