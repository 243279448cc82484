// A stand-in service manager that keeps its answers back while told to, to
// stand for a systemd that has stopped answering and later recovers.
//
//   held_manager ADDRESS UNITS_FILE HOLD_FILE [PASS_FILE]
//
// Owns org.freedesktop.systemd1 on the bus at ADDRESS and answers ListUnits
// with the units of UNITS_FILE, one "NAME ACTIVE_STATE" a line. While
// HOLD_FILE exists, calls are kept unanswered (the callers wait as on a
// manager that never answers); once it is removed, every kept call is
// answered and later ones at once. While PASS_FILE exists too, calls that
// come are answered at once and those kept stay kept: the callers already
// held go on holding what they hold while a newcomer is served. Prints
// "ready" once it owns the name.
#include "probes/manager_names.h"
#include "tests/tools/stand_in_manager.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kHoldPollMs = 20;

void answer(DBusConnection* connection, DBusMessage* call, const StandInUnits& units) {
  DBusMessage* reply = units_reply(call, units);
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: held_manager ADDRESS UNITS_FILE HOLD_FILE [PASS_FILE]\n");
    return 2;
  }
  const StandInUnits units = read_units(argv[2]);
  const char* hold_file = argv[3];
  const char* pass_file = argc == 5 ? argv[4] : nullptr;

  DBusConnection* connection = own_manager_name(argv[1], "held_manager");
  if (connection == nullptr) return 1;

  std::vector<DBusMessage*> kept;
  while (dbus_connection_read_write_dispatch(connection, kHoldPollMs)) {
    bool holding = ::access(hold_file, F_OK) == 0;
    bool passing = pass_file != nullptr && ::access(pass_file, F_OK) == 0;
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
      if (dbus_message_is_method_call(message, kManagerInterface, kListUnitsMethod)) {
        if (holding && !passing) {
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
