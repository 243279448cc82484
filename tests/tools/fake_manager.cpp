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
#include "probes/manager_names.h"
#include "stand_in_manager.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fake_manager ADDRESS MODE [UNITS_FILE]\n");
    return 2;
  }
  const std::string mode = argv[2];
  StandInUnits units = argc > 3 ? read_units(argv[3]) : StandInUnits{};

  DBusConnection* connection = own_manager_name(argv[1], "fake_manager");
  if (connection == nullptr) return 1;

  while (dbus_connection_read_write_dispatch(connection, -1)) {
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
      if (dbus_message_is_method_call(message, kManagerInterface, kListUnitsMethod)) {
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
