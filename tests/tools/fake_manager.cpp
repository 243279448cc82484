// A stand-in for the service manager on a test bus: owns the name
// org.freedesktop.systemd1 and answers ListUnits in the way a scenario needs.
//
//   fake_manager ADDRESS MODE [UNITS_FILE]
//
// MODE is one of
//   units        answer with the units of UNITS_FILE, one "NAME ACTIVE_STATE" a line
//   error        answer with an error reply
//   signature    answer with a reply of the wrong shape (an array of strings)
//   black-hole   never answer
//   hang-up      drop the link when the call arrives
// It prints "ready" on standard output once it owns the name.
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>> read_units(const char* path) {
  std::vector<std::pair<std::string, std::string>> units;
  std::ifstream in(path);
  std::string name, state;
  while (in >> name >> state) units.emplace_back(name, state);
  return units;
}

DBusMessage* units_reply(DBusMessage* call,
                         const std::vector<std::pair<std::string, std::string>>& units) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter args, array;
  dbus_message_iter_init_append(reply, &args);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "(ssssssouso)", &array);
  for (const auto& [name, active] : units) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
    const char* strings[] = {name.c_str(),   "stand-in unit", "loaded",
                             active.c_str(), "running",       ""};
    for (const char* s : strings) dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &s);
    const char* unit_path = "/org/freedesktop/systemd1/unit/stand_2din";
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
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fake_manager ADDRESS MODE [UNITS_FILE]\n");
    return 2;
  }
  const std::string mode = argv[2];
  auto units = argc > 3 ? read_units(argv[3]) : decltype(read_units("")){};

  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(argv[1], &error);
  if (connection == nullptr || !dbus_bus_register(connection, &error)) {
    std::fprintf(stderr, "fake_manager: %s\n", error.message);
    return 1;
  }
  if (dbus_bus_request_name(connection, "org.freedesktop.systemd1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                            &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "fake_manager: cannot own the name\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  while (dbus_connection_read_write_dispatch(connection, -1)) {
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
      if (dbus_message_is_method_call(message, "org.freedesktop.systemd1.Manager", "ListUnits")) {
        DBusMessage* reply = nullptr;
        if (mode == "units") {
          reply = units_reply(message, units);
        } else if (mode == "error") {
          reply = dbus_message_new_error(message, "org.freedesktop.DBus.Error.AccessDenied",
                                         "stand-in refuses");
        } else if (mode == "signature") {
          reply = dbus_message_new_method_return(message);
          const char* names[] = {"nginx.service"};
          const char** list = names;
          dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, 1,
                                   DBUS_TYPE_INVALID);
        } else if (mode == "hang-up") {
          _exit(0);
        }
        if (reply != nullptr) {
          dbus_connection_send(connection, reply, nullptr);
          dbus_connection_flush(connection);
          dbus_message_unref(reply);
        }
      }
      dbus_message_unref(message);
    }
  }
  return 0;
}
